// The diagnostics status file written from the engine's publications, over a file layer whose
// disk hangs: the engine's ticks keep their times on virtual time while the first write is
// stuck, the snapshots published meanwhile are not queued behind it, and once the disk answers
// the newest one is written next, as one replacement.
#include <condition_variable>
#include <mutex>

#include <nlohmann/json.hpp>

#include "engine_fixture.h"

namespace marlo::testing {
namespace {

// A disk whose writes hang until released (bounded, so a fault cannot hang the run forever).
class HangingDisk {
 public:
  bool write(const std::string& data) {
    std::unique_lock lock(mutex_);
    writes_.push_back(data);
    changed_.notify_all();
    changed_.wait_for(lock, 30s, [this] { return released_; });
    return true;
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  bool waitForWrites(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return writes_.size() >= count; });
  }
  std::vector<std::string> writes() const {
    std::lock_guard lock(mutex_);
    return writes_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> writes_;
  bool released_ = false;
};

class HungDiagnosticsDisk : public EngineFixture {
 protected:
  void SetUp() override {
    LiveDiagnostics::Environment environment;
    environment.applicationSupportFolder = [this]() -> std::optional<std::filesystem::path> {
      return dir.path() / "data";
    };
    environment.writeFile = [this](const std::filesystem::path&, const std::string& data) { return disk.write(data); };
    environment.runner = writers;
    diagnostics = LiveDiagnostics(true, environment);
    EngineFixture::SetUp();
  }
  void TearDown() override {
    disk.release();
    EngineFixture::TearDown();
    // The disk goes before the writer: no write may still be running by then.
    EXPECT_TRUE(diagnostics.flush(std::chrono::seconds(10)));
  }

  HangingDisk disk;
  std::shared_ptr<dispatch::BackgroundRunner> writers = std::make_shared<dispatch::BackgroundRunner>();
};

TEST_F(HungDiagnosticsDisk, DoesNotDelayTheEnginesTicksAndTheNewestSnapshotIsWrittenNext) {
  // The start's first publication is written, and the disk hangs on it.
  startToReady();
  ASSERT_TRUE(disk.waitForWrites(1));
  playToLive();
  ASSERT_EQ(lastPhase(), LivePhase::live);
  // While live, a tick publishes every 0.5 s of virtual time, whatever the disk does.
  const std::size_t before = taken.size();
  const dispatch::Instant start = driver.now();
  run(2s);
  std::vector<dispatch::Instant> ticks(stamps.begin() + static_cast<std::ptrdiff_t>(before), stamps.end());
  ASSERT_GE(ticks.size(), 4u);
  EXPECT_LE(ticks.front() - start, 500ms);
  for (std::size_t i = 1; i < ticks.size(); ++i) EXPECT_LE(ticks[i] - ticks[i - 1], 500ms) << "tick " << i;

  // Nothing queued behind the stuck write.
  EXPECT_EQ(disk.writes().size(), 1u);
  disk.release();
  ASSERT_TRUE(diagnostics.flush(std::chrono::seconds(10)));
  const auto writes = disk.writes();
  ASSERT_EQ(writes.size(), 2u) << "only the newest snapshot follows the stuck write";
  const auto first = nlohmann::json::parse(writes[0]);
  const auto newest = nlohmann::json::parse(writes[1]);
  // The stuck write took whichever start snapshot was newest when it began.
  EXPECT_THAT((std::vector<std::string>{"checking", "ready"}), ::testing::Contains(first["phase"].get<std::string>()));
  EXPECT_EQ(newest["phase"], "live");
  EXPECT_EQ(newest["status"], taken.back().status);
  EXPECT_EQ(newest["capturedFrames"], taken.back().capturedFrames);
}

}  // namespace
}  // namespace marlo::testing
