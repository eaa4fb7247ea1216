// The whole headless run on the fake session and virtual time: Live on for a few seconds over
// the simulated server, then the verifier's six checks; a second run gives the same delay to
// the sample. And a run whose audio system answers Live's off late.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>

#include "HeadlessAudio.h"
#include "HeadlessRun.h"
#include "Verify.h"
#include "coreaudio/backend.h"
#include "dispatch/serial_queue.h"
#include "dispatch/time_source.h"
#include "simaudio/server.h"

namespace headless {
namespace {

namespace fs = std::filesystem;

struct RunResult {
  RunOutcome outcome;
  Verdict verdict;
};

RunResult runOnce(const fs::path& dir, const std::string& name, const BackendWrapper& wrap = {}) {
  RunOptions o;
  o.demoPath = (dir / (name + "-source.wav")).string();
  o.speakerPath = (dir / (name + "-speaker.wav")).string();
  o.snapshotsPath = (dir / (name + "-snapshots.jsonl")).string();
  o.session = SessionKind::fake;
  o.clock = ClockKind::virtualTime;
  o.model = "karaoke";
  o.gains = {{marlo::LiveStem::vocals, 0.0f}};
  o.aggregateBufferFrames = 64;
  o.beforeSeconds = 1;
  o.seconds = 3;
  o.afterSeconds = 1;
  std::string error;
  EXPECT_TRUE(writeAudio(o.demoPath, makeDemoClip(o.rate, o.demoSeconds(), 1), &error)) << error;
  RunResult run;
  run.outcome = runHeadless(o, o.demoPath, nullptr, wrap);
  EXPECT_TRUE(verifyFiles(o.demoPath, o.speakerPath, o.snapshotsPath, &run.verdict, &error)) << error;
  return run;
}

TEST(HeadlessIntegrationTest, FakeSessionOnVirtualTimePassesEveryCheckWithTheSameDelayTwice) {
  const fs::path dir = fs::temp_directory_path() / ("headless-integration-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const RunResult first = runOnce(dir, "first");
  EXPECT_EQ(first.outcome.exitCode, 0) << first.outcome.message;
  EXPECT_TRUE(first.verdict.passed()) << first.verdict.text();
  const RunResult second = runOnce(dir, "second");
  EXPECT_EQ(second.outcome.exitCode, 0) << second.outcome.message;
  ASSERT_TRUE(first.verdict.delayFrames && second.verdict.delayFrames) << first.verdict.text();
  EXPECT_EQ(*first.verdict.delayFrames, *second.verdict.delayFrames) << "virtual time is deterministic";
  std::printf("%s", first.verdict.text().c_str());
  fs::remove_all(dir);
}

// The simulated server behind a decorator: every call forwarded, those a test overrides changed.
class Decorated : public ca::Backend {
 public:
  explicit Decorated(std::shared_ptr<ca::Backend> server) : server_(std::move(server)) {}

  ca::OSStatus destroyProcessTap(ca::AudioObjectID tap) override { return server_->destroyProcessTap(tap); }
  ca::OSStatus getPropertyData(ca::AudioObjectID object, const ca::AudioObjectPropertyAddress& address,
                               std::uint32_t qualifierSize, const void* qualifier, std::uint32_t* ioDataSize,
                               void* outData) override {
    return server_->getPropertyData(object, address, qualifierSize, qualifier, ioDataSize, outData);
  }
  bool hasProperty(ca::AudioObjectID object, const ca::AudioObjectPropertyAddress& address) override {
    return server_->hasProperty(object, address);
  }
  ca::OSStatus addPropertyListener(ca::AudioObjectID object, const ca::AudioObjectPropertyAddress& address,
                                   dispatch::Executor* queue, ca::AudioObjectPropertyListenerBlock block) override {
    return server_->addPropertyListener(object, address, queue, std::move(block));
  }
  ca::OSStatus removePropertyListener(ca::AudioObjectID object, const ca::AudioObjectPropertyAddress& address,
                                      dispatch::Executor* queue, const ca::AudioObjectPropertyListenerBlock& block) override {
    return server_->removePropertyListener(object, address, queue, block);
  }
  ca::OSStatus createProcessTap(const ca::CATapDescription& description, ca::AudioObjectID* outTap) override {
    return server_->createProcessTap(description, outTap);
  }
  ca::OSStatus createAggregateDevice(const ca::AggregateDeviceDescription& description,
                                     ca::AudioObjectID* outDevice) override {
    return server_->createAggregateDevice(description, outDevice);
  }
  ca::OSStatus destroyAggregateDevice(ca::AudioObjectID device) override { return server_->destroyAggregateDevice(device); }
  ca::OSStatus createIOProcID(ca::AudioObjectID device, ca::AudioDeviceIOProc proc, void* clientData,
                              ca::AudioDeviceIOProcID* outID) override {
    return server_->createIOProcID(device, proc, clientData, outID);
  }
  ca::OSStatus destroyIOProcID(ca::AudioObjectID device, ca::AudioDeviceIOProcID id) override {
    return server_->destroyIOProcID(device, id);
  }
  ca::OSStatus deviceStart(ca::AudioObjectID device, ca::AudioDeviceIOProcID id) override {
    return server_->deviceStart(device, id);
  }
  ca::OSStatus deviceStop(ca::AudioObjectID device, ca::AudioDeviceIOProcID id) override {
    return server_->deviceStop(device, id);
  }
  std::shared_ptr<const dispatch::Clock> hostClock() const override { return server_->hostClock(); }
  std::uint64_t hostTicksPerSecond() const override { return server_->hostTicksPerSecond(); }

 protected:
  std::shared_ptr<ca::Backend> server_;
};

// The simulated server, except that it answers the release of a tap only after `delay` of the
// run's time: a sound server frozen as Live turns off, which continues later.
class LateRelease final : public Decorated {
 public:
  LateRelease(std::shared_ptr<ca::Backend> server, dispatch::TimeSource& time, dispatch::Duration delay)
      : Decorated(std::move(server)), time_(time), delay_(delay) {}

  ca::OSStatus destroyProcessTap(ca::AudioObjectID tap) override {
    time_.sleepFor(delay_);
    return server_->destroyProcessTap(tap);
  }

 private:
  dispatch::TimeSource& time_;
  dispatch::Duration delay_;
};

// The simulated server whose default output changes its IO buffer every `period` of the run's
// time, from the moment Live starts its output: each change rebuilds Live's route, so Live keeps
// recovering, live only between the changes.
class ChangingOutput final : public Decorated {
 public:
  ChangingOutput(std::shared_ptr<ca::Backend> server, dispatch::TimeSource& time, dispatch::Duration period)
      : Decorated(server), sim_(std::dynamic_pointer_cast<simaudio::Server>(server)), queue_("changing output",
                                                                                              dispatch::Priority::normal, time),
        period_(period) {}
  ~ChangingOutput() override {
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }

  ca::OSStatus deviceStart(ca::AudioObjectID device, ca::AudioDeviceIOProcID id) override {
    if (device == sim_->defaultOutput() && !started_.exchange(true)) queue_.asyncAfter(period_, [this] { change(); });
    return server_->deviceStart(device, id);
  }

 private:
  void change() {
    {
      std::lock_guard lock(mutex_);
      if (stopped_) return;
    }
    frames_ = frames_ == 512 ? 256 : 512;
    sim_->setBufferFrames(sim_->defaultOutput(), frames_);
    queue_.asyncAfter(period_, [this] { change(); });
  }

  std::shared_ptr<simaudio::Server> sim_;
  dispatch::SerialQueue queue_;
  dispatch::Duration period_;
  std::atomic<bool> started_{false};
  std::mutex mutex_;
  bool stopped_ = false;
  std::uint32_t frames_ = 512;
};

// Live's off coming late is no failure when the audio comes back: the run passes and says how
// late it was. One that does not come within the runner's limit fails, saying the audio did not
// come back.
TEST(HeadlessIntegrationTest, ALateOffIsReportedWithItsDelayAndFailsOnlyWhenTheAudioDidNotComeBack) {
  const fs::path dir = fs::temp_directory_path() / ("headless-late-off-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const auto answeringAfter = [](dispatch::Duration delay) -> BackendWrapper {
    return [delay](std::shared_ptr<ca::Backend> server, dispatch::TimeSource& time) {
      return std::make_shared<LateRelease>(std::move(server), time, delay);
    };
  };
  const RunResult late = runOnce(dir, "late", answeringAfter(std::chrono::seconds(25)));
  EXPECT_EQ(late.outcome.exitCode, 0) << late.outcome.message;
  EXPECT_THAT(late.outcome.message, ::testing::MatchesRegex("Live turned off late: its off came 25\\.[0-9] s after .*"));
  EXPECT_TRUE(late.verdict.checks.back().passed) << late.verdict.text();

  const RunResult never = runOnce(dir, "never", answeringAfter(kOffLimit + std::chrono::seconds(30)));
  EXPECT_EQ(never.outcome.exitCode, 2);
  EXPECT_EQ(never.outcome.message, "Live did not turn off within 60 s: the audio had not come back");
  fs::remove_all(dir);
}

// The run says how long Live was live out of the time asked and how many recoveries it made, and
// succeeds only when Live was live for at least half of it: a Live that keeps recovering from its
// output changing under it fails, though it reached live and latched no failure.
TEST(HeadlessIntegrationTest, ARunLiveForLessThanHalfOfItsSecondsFailsAndSaysHowLongLiveWasLive) {
  const fs::path dir = fs::temp_directory_path() / ("headless-live-share-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const RunResult steady = runOnce(dir, "steady");
  EXPECT_EQ(steady.outcome.exitCode, 0) << steady.outcome.message;
  EXPECT_THAT(steady.outcome.summary, ::testing::MatchesRegex("Live was live for 2\\.[5-9] s of the 3 s asked \\(.*\\), with 0 recoveries"));

  const RunResult bouncing = runOnce(dir, "bouncing", [](std::shared_ptr<ca::Backend> server, dispatch::TimeSource& time) {
    return std::make_shared<ChangingOutput>(std::move(server), time, std::chrono::milliseconds(600));
  });
  EXPECT_EQ(bouncing.outcome.exitCode, 2) << bouncing.outcome.summary;
  EXPECT_EQ(bouncing.outcome.message, "Live was live for less than half of the 3 s asked");
  EXPECT_THAT(bouncing.outcome.summary, ::testing::MatchesRegex("Live was live for [01]\\.[0-9] s of the 3 s asked \\(.*\\), with [2-9] recoveries"));
  std::printf("steady: %s\nbouncing: %s\n", steady.outcome.summary.c_str(), bouncing.outcome.summary.c_str());
  fs::remove_all(dir);
}

}  // namespace
}  // namespace headless
