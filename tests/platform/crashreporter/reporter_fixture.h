// A reporter under test: its own cache, state and home folders, a log sink, and options for a
// given endpoint. The crash handler is never installed in the test process itself.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "../foundation/test_dir.h"
#include "crashreporter/reporter.h"
#include "foundation/log.h"

// Gives each test a private folder tree and builds the reporter's setup and options from it.
// Reporters made from one instance share its folders and log sink, so a second one finds what the
// first left behind, which is how tests play an earlier and a later run.
struct ReporterFolders {
  // Must stay the first member: the paths below are initialised from it, in declaration order.
  TestDir dir;
  std::filesystem::path cache = dir.path() / "cache";
  std::filesystem::path state = dir.path() / "state";
  std::filesystem::path home = dir.path() / "home-planted-user";
  std::shared_ptr<foundation::RecordingLogSink> logs = std::make_shared<foundation::RecordingLogSink>();

  ReporterFolders() {
    for (const auto& p : {cache, state, home}) std::filesystem::create_directories(p);
  }

  crashreporter::Reporter::Setup setup(std::shared_ptr<net::Transport> transport) const {
    crashreporter::Reporter::Setup s;
    s.transport = std::move(transport);
    s.cacheBase = cache;
    s.stateBase = state;
    s.home = home.string();
    s.installCrashHandler = false;
    s.initialBackoff = std::chrono::milliseconds(20);
    s.logSink = logs;
    return s;
  }

  static crashreporter::Options options(std::string endpoint) {
    crashreporter::Options o;
    o.endpoint = std::move(endpoint);
    o.releaseName = "com.marlo.live@1.2.3+45";
    o.distribution = "45";
    o.environment = "test";
    return o;
  }

  std::filesystem::path outbox() const { return cache / "marlo-live" / "reports"; }
  std::filesystem::path markers() const { return state / "marlo-live"; }

  // Goes through error codes instead of exceptions, so a folder that does not exist gives an empty
  // list.
  static std::vector<std::filesystem::path> filesIn(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> out;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
      out.push_back(it->path());
    // Directory order is unspecified; sorted names let tests compare files with capture order.
    std::sort(out.begin(), out.end());
    return out;
  }
};
