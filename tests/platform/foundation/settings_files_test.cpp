// The settings file and the bundle's Info.plist in every state a launch can find them: what
// stays on disk, what the program runs on, and the one log line that says so. A file that was
// read and is broken is corrupt; one that cannot be read (a permission refusal, a FIFO, a
// folder) may be intact and is never moved, replaced or waited on.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "foundation/bundle.h"
#include "foundation/files.h"
#include "foundation/log.h"
#include "foundation/user_defaults.h"
#include "test_dir.h"

namespace fs = std::filesystem;
using foundation::UserDefaults;
using foundation::Value;

namespace {

const std::string kSettings = R"({"com.marlo.live.setup.completed.v1":true})";
const std::string kPlist = R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict><key>CFBundleIdentifier</key><string>com.marlo.live</string></dict></plist>
)";

enum class State { valid, corrupt, unreadable, fifo, folder };

// Puts `file` in `state`; `content` is what a valid one holds.
void make(const fs::path& file, State state, const std::string& content) {
  switch (state) {
    case State::valid: std::ofstream(file, std::ios::binary) << content; break;
    case State::corrupt: std::ofstream(file, std::ios::binary) << content.substr(0, content.size() / 2); break;
    case State::unreadable:  // as a file of root's with mode 0600 is to anyone else
      std::ofstream(file, std::ios::binary) << content;
      foundation::injectOpenFailureForTesting(file, EACCES);
      break;
    case State::fifo: ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); break;
    case State::folder: fs::create_directory(file); break;
  }
}

// What is at `file`: its bytes, "fifo", "folder" or "missing".
std::string onDisk(const fs::path& file) {
  std::error_code ec;
  const auto status = fs::symlink_status(file, ec);
  if (status.type() == fs::file_type::fifo) return "fifo";
  if (status.type() == fs::file_type::directory) return "folder";
  if (!fs::exists(status)) return "missing";
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> linesWith(const foundation::RecordingLogSink& log, const std::string& what) {
  std::vector<std::string> out;
  for (const auto& m : log.messages())
    if (m.find(what) != std::string::npos) out.push_back(m);
  return out;
}

}  // namespace

TEST(SettingsFiles, EachStateKeepsWhatMayBeIntactAndSaysSoOnce) {
  struct Case {
    const char* name;
    State state;
    const char* reason;  // in the log line; nullptr: nothing logged
    bool usesFile;       // the program runs on the file's values, else on the defaults
    bool movedAside;     // corrupt: moved to a ".corrupt" copy; otherwise left where it is
  };
  const Case cases[] = {
      {"valid", State::valid, nullptr, true, false},
      {"corrupt", State::corrupt, "corrupt", false, true},
      {"unreadable", State::unreadable, "unreadable", false, false},
      {"FIFO", State::fifo, "not a regular file", false, false},
      {"folder", State::folder, "not a regular file", false, false},
  };
  auto log = std::make_shared<foundation::RecordingLogSink>();
  const auto previous = foundation::setProcessLogSink(log);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log->clear();
    TestDir dir;

    // The settings file, with a copy an earlier corrupt file left, which nothing replaces.
    const auto settings = dir.path() / "com.marlo.live.json";
    dir.write("com.marlo.live.json.corrupt", "an earlier run's broken file");
    make(settings, c.state, kSettings);
    const auto before = onDisk(settings);
    auto defaults = UserDefaults::atPath(settings);
    EXPECT_EQ(defaults->boolean("com.marlo.live.setup.completed.v1").has_value(), c.usesFile);
    EXPECT_EQ(onDisk(dir.path() / "com.marlo.live.json.corrupt"), "an earlier run's broken file");
    if (c.movedAside) {
      EXPECT_EQ(onDisk(dir.path() / "com.marlo.live.json.corrupt.2"), before);
      EXPECT_EQ(onDisk(settings), "missing");
    } else {
      EXPECT_FALSE(fs::exists(dir.path() / "com.marlo.live.json.corrupt.2"));
      EXPECT_EQ(onDisk(settings), before);
    }
    const auto loaded = linesWith(*log, "operation=load-defaults");
    if (c.reason) {
      EXPECT_THAT(loaded, testing::ElementsAre(testing::AllOf(testing::HasSubstr(c.reason),
                                                              testing::HasSubstr(settings.string()))));
    } else {
      EXPECT_THAT(loaded, testing::IsEmpty());
    }

    // Changes: a file that could not be read is never written over; the rest is saved.
    const bool writable = c.state == State::valid || c.state == State::corrupt;
    defaults->set("a", Value("1"));
    defaults->set("b", Value("2"));
    EXPECT_EQ(defaults->string("b"), "2");  // in memory for this run either way
    EXPECT_EQ(defaults->lastWriteSucceeded(), writable);
    if (writable) {
      EXPECT_EQ(UserDefaults::atPath(settings)->string("b"), "2");
    } else {
      EXPECT_EQ(onDisk(settings), before);
    }
    EXPECT_EQ(linesWith(*log, "operation=write-defaults").size(), writable ? 0u : 1u);

    // Info.plist in the same state.
    const auto bundleFolder = dir.path() / "bundle";
    fs::create_directory(bundleFolder);
    const auto plist = bundleFolder / "Info.plist";
    make(plist, c.state, kPlist);
    const auto plistBefore = onDisk(plist);
    const auto bundle = foundation::Bundle::open(bundleFolder);
    ASSERT_TRUE(bundle);
    EXPECT_EQ(bundle->identifier(), c.usesFile ? std::optional<std::string>("com.marlo.live") : std::nullopt);
    EXPECT_EQ(onDisk(plist), plistBefore);
    const auto plistLines = linesWith(*log, "operation=read-info-plist");
    if (c.reason) {
      EXPECT_THAT(plistLines, testing::ElementsAre(testing::AllOf(testing::HasSubstr(c.reason),
                                                                  testing::HasSubstr(plist.string()))));
    } else {
      EXPECT_THAT(plistLines, testing::IsEmpty());
    }
    foundation::injectOpenFailureForTesting(settings, 0);
    foundation::injectOpenFailureForTesting(plist, 0);
  }
  foundation::setProcessLogSink(previous);
}

TEST(SettingsFiles, AFailedWriteIsLoggedOnceWithItsReasonAndRetriedAtTheNextChange) {
  auto log = std::make_shared<foundation::RecordingLogSink>();
  const auto previous = foundation::setProcessLogSink(log);
  TestDir dir;
  const auto folder = dir.path() / "config";
  const auto settings = folder / "com.marlo.live.json";
  std::ofstream(dir.path() / "config", std::ios::binary) << "a file where the folder belongs";
  auto defaults = UserDefaults::atPath(settings);
  defaults->set("a", Value("1"));
  defaults->set("b", Value("2"));
  EXPECT_FALSE(defaults->lastWriteSucceeded());
  EXPECT_THAT(linesWith(*log, "operation=write-defaults"),
              testing::ElementsAre(testing::AllOf(testing::HasSubstr("reason="), testing::HasSubstr(settings.string()))));
  // The folder can be made now: the next change writes everything kept in memory.
  fs::remove(folder);
  defaults->set("c", Value("3"));
  EXPECT_TRUE(defaults->lastWriteSucceeded());
  auto reopened = UserDefaults::atPath(settings);
  EXPECT_EQ(reopened->string("a"), "1");
  EXPECT_EQ(reopened->string("c"), "3");
  EXPECT_EQ(linesWith(*log, "operation=write-defaults").size(), 1u);
  foundation::setProcessLogSink(previous);
}
