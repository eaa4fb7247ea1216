// A reader polling the status file while the engine's executor keeps replacing it always finds
// one whole object, never a part or a mix of two.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "Support/LiveDiagnostics.h"
#include "test_dir.h"

namespace marlo {
namespace {

// Writes on the caller's thread, so a test reads the file as soon as write() returns.
struct InlineRunner final : dispatch::Runner {
  void run(std::string, dispatch::Priority, dispatch::Job job) override { job(); }
};

TEST(LiveDiagnosticsReader, AlwaysParsesAWholeObject) {
  TestDir dir;
  LiveDiagnostics::Environment environment;
  environment.applicationSupportFolder = [&]() -> std::optional<std::filesystem::path> { return dir.path(); };
  environment.runner = std::make_shared<InlineRunner>();
  const LiveDiagnostics diagnostics(true, environment);
  const auto file = diagnostics.statusURL();

  constexpr int kWrites = 200;
  std::atomic<bool> done{false};
  int reads = 0, torn = 0;
  std::thread reader([&] {
    while (!done.load()) {
      std::ifstream in(file, std::ios::binary);
      if (!in) continue;
      const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      const auto json = nlohmann::json::parse(text, nullptr, false);
      ++reads;
      // Every object carries the matching status and model, written from one snapshot.
      if (json.is_discarded() || json.size() < 18 || json["status"].get<std::string>().substr(7) != json["modelID"])
        ++torn;
    }
  });
  for (int i = 0; i < kWrites; ++i) {
    LiveSnapshot snapshot;
    snapshot.modelID = std::to_string(i) + std::string(static_cast<std::size_t>(i % 7) * 500, 'x');
    snapshot.status = "status " + snapshot.modelID;
    snapshot.capturedFrames = static_cast<std::uint64_t>(i);
    diagnostics.write(snapshot);
  }
  done.store(true);
  reader.join();
  EXPECT_GT(reads, 0);
  EXPECT_EQ(torn, 0) << "of " << reads << " reads";
  const auto last = nlohmann::json::parse(std::ifstream(file));
  EXPECT_EQ(last["capturedFrames"], kWrites - 1);
}

}  // namespace
}  // namespace marlo
