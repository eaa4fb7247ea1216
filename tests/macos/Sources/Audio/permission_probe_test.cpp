// The system-audio permission probe over the simulated server, its waits on virtual time: the
// answer, when it comes, what it leaves behind and what it reports.
#include <mutex>
#include <optional>

#include "Audio/CoreAudioSystemAudioTapManager.h"
#include "Audio/MacSystemAudioPermissionProbe.h"
#include "RecordingLiveTelemetry.h"
#include "capture_fixture.h"
#include "dispatch/actor_executor.h"

namespace marlo::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using Result = LiveSystemAudioPermissionResult;
using simaudio::Call;

constexpr ca::OSStatus kWhat = ca::kAudioHardwareUnspecifiedError;

// The Core Audio tap manager, with a hook that runs before each capture (to aim faults at the
// capture's device) and the statuses its captures ended with.
class ObservedTapManager final : public LiveSystemAudioTapManaging {
 public:
  // The time source is handed straight to the real manager, so its waits run on the test's virtual
  // clock.
  explicit ObservedTapManager(dispatch::TimeSource& time) : inner_(time) {}
  PermissionTap createPermissionTap() override { return inner_.createPermissionTap(); }
  void startPermissionCapture(ca::AudioObjectID tapID, dispatch::Executor& executor, const dispatch::TaskToken& token,
                              CaptureCompletion completion) override {
    // The tap exists by now but its capture device does not, which is the moment a fault can be
    // aimed at that device. An empty hook is skipped.
    if (beforeCapture) beforeCapture(tapID);
    // Wraps the caller's completion so the status is stored before it is passed on: a test that
    // has its answer also finds that capture's status. The wrapper keeps a pointer to this
    // manager, which must therefore outlive its captures.
    inner_.startPermissionCapture(tapID, executor, token, [this, completion = std::move(completion)](ca::OSStatus s) mutable {
      {
        std::lock_guard hold(mutex_);
        statuses_.push_back(s);
      }
      // Called outside the lock, because the completion may lead to code that calls statuses(),
      // and the mutex is not recursive.
      completion(s);
    });
  }
  ca::OSStatus destroyPermissionTap(ca::AudioObjectID tapID) override { return inner_.destroyPermissionTap(tapID); }
  std::vector<ca::OSStatus> statuses() const {
    std::lock_guard hold(mutex_);
    return statuses_;
  }

  // Stays installed for later captures until a test replaces it.
  std::function<void(ca::AudioObjectID tapID)> beforeCapture;

 private:
  CoreAudioSystemAudioTapManager inner_;
  mutable std::mutex mutex_;
  // One entry per capture that ended, in order of ending. A request whose tap was refused adds
  // none.
  std::vector<ca::OSStatus> statuses_;
};

// One request's answer, with the virtual time and the objects left when it came.
struct Answer {
  std::mutex mutex;
  // Empty until the answer comes; the three fields after it mean something only once this is set.
  std::optional<Result> result;
  dispatch::Duration after{};
  std::size_t taps = 0;
  std::size_t devices = 0;

  std::optional<Result> get() {
    std::lock_guard hold(mutex);
    return result;
  }
};

class PermissionProbeTest : public CaptureFixture {
 protected:
  void SetUp() override {
    CaptureFixture::SetUp();
    addSpeakers(48000, 0.0f, 0.0f, 480);
  }

  std::shared_ptr<Answer> ask(dispatch::TaskToken token = {}) {
    auto answer = std::make_shared<Answer>();
    const dispatch::Instant asked = driver.now();
    // The callback shares ownership of the answer, so it has somewhere to write even if the test
    // has let go of it. Taps and devices are counted inside the callback: a zero there proves the
    // teardown came before the answer, not just some time later.
    probe.requestAccess(
        [this, answer, asked](Result r) {
          std::lock_guard hold(answer->mutex);
          answer->result = r;
          answer->after = driver.now() - asked;
          answer->taps = server().taps().size();
          answer->devices = server().aggregates().size();
        },
        std::move(token));
    return answer;
  }
  // The lifecycle calls on the probe's aggregate device (the one made right after its tap).
  std::vector<std::string> deviceCalls(ca::AudioObjectID aggregate) const {
    std::vector<std::string> out;
    // Property reads are left out because they change nothing. A call with a nonzero status is
    // listed with a suffix, as in "AudioDeviceStop failed".
    for (const simaudio::CallRecord& r : server_->callLog())
      if (r.object == aggregate && r.call != Call::getPropertyData)
        out.push_back(std::string(simaudio::callName(r.call)) + (r.status ? " failed" : ""));
    return out;
  }
  // Aims `fault` at the next capture's aggregate device: the server numbers objects in creation
  // order and the capture makes its device right after the tap.
  void failOnDevice(Call call, ca::OSStatus status) {
    // Arming has to wait for the hook, since the device's number follows from the tap's: tap 7
    // would give device 8.
    tapManager->beforeCapture = [this, call, status](ca::AudioObjectID tap) {
      // Kept so that the test can still look up the device's calls after the device is gone.
      device = tap + 1;
      server().failNext(call, status, 0, device);
    };
  }

  // Declaration order matters: the probe is built from the executor, telemetry and manager, so it
  // comes after them and is destroyed before them.
  dispatch::ActorExecutor executor{"main", driver};
  fakes::RecordingLiveTelemetry telemetry;
  // Shared with the probe, so hooks set here act on the probe's own captures.
  std::shared_ptr<ObservedTapManager> tapManager = std::make_shared<ObservedTapManager>(driver);
  MacSystemAudioPermissionProbe probe{tapManager, executor, telemetry};
  // Zero until a hook has set it.
  ca::AudioObjectID device = 0;
};

TEST(LiveSystemAudioCaptureObserver, AnyBufferWithDataCountsSilenceIncluded) {
  float samples[4] = {0, 0, 0, 0};
  struct Case {
    const char* name;
    ca::AudioBufferList list;
    bool counts;
  };
  // Each buffer is channel count, byte size and data pointer. Data counts when the pointer is set
  // and the size is above zero, whatever the samples hold. The last case has an empty first buffer
  // and 8 bytes in the second, so looking at the first buffer alone would fail it.
  const std::vector<Case> cases = {
      {"no buffers", {0, {}}, false},
      {"null data", {1, {{2, 16, nullptr}}}, false},
      {"zero bytes", {1, {{2, 0, samples}}}, false},
      {"silence", {1, {{2, 16, samples}}}, true},
      {"second buffer", {2, {{1, 0, samples}, {1, 8, samples}}}, true},
  };
  for (const Case& c : cases) {
    // A fresh observer for each case, so input seen in one cannot carry over to the next.
    LiveSystemAudioCaptureObserver observer;
    EXPECT_EQ(systemAudioPermissionDeviceIOProc(0, nullptr, &c.list, nullptr, nullptr, nullptr, &observer), 0);
    EXPECT_EQ(observer.hasReceivedInput(), c.counts) << c.name;
  }
  // Without an observer the procedure must still return 0, even for the "silence" list, which
  // would count as input.
  EXPECT_EQ(systemAudioPermissionDeviceIOProc(0, nullptr, &cases[3].list, nullptr, nullptr, nullptr, nullptr), 0);
}

TEST_F(PermissionProbeTest, InputGrantsAccessAndEverythingGoes) {
  const auto answer = ask();
  // Long enough for the tap and device to exist, short enough that they are not yet torn down.
  // Both are copied here because the later checks need their identifiers.
  driver.advance(1ms);
  const std::vector<simaudio::TapInfo> taps = server().taps();
  ASSERT_THAT(taps, SizeIs(1));
  EXPECT_EQ(taps[0].name, "Marlo Live System Audio Permission");
  EXPECT_TRUE(taps[0].isPrivate);
  EXPECT_FALSE(taps[0].muted);
  EXPECT_THAT(taps[0].processes, IsEmpty());
  const std::vector<simaudio::AggregateInfo> devices = server().aggregates();
  ASSERT_THAT(devices, SizeIs(1));
  EXPECT_EQ(devices[0].name, "Marlo Live Permission Capture");
  EXPECT_TRUE(devices[0].isPrivate);
  EXPECT_TRUE(devices[0].tapAutoStart);
  EXPECT_THAT(devices[0].tapUIDs, ElementsAre(taps[0].uid));
  // A search that may match only at position 0, so this checks the prefix and leaves the rest of
  // the identifier open.
  EXPECT_EQ(devices[0].uid.rfind("com.marlo.live.permission.", 0), 0u) << devices[0].uid;

  driver.advance(200ms);
  ASSERT_EQ(answer->get(), Result::granted);
  EXPECT_LT(answer->after, 100ms) << "the first poll after input ends the wait";
  EXPECT_EQ(answer->taps, 0u);
  EXPECT_EQ(answer->devices, 0u);
  EXPECT_THAT(deviceCalls(devices[0].id),
              ElementsAre("AudioHardwareCreateAggregateDevice", "AudioDeviceCreateIOProcID", "AudioDeviceStart",
                          "AudioDeviceStop", "AudioDeviceDestroyIOProcID", "AudioHardwareDestroyAggregateDevice"));
  EXPECT_THAT(telemetry.events(), IsEmpty());

  // A probe can be asked again.
  const auto again = ask();
  driver.advance(200ms);
  EXPECT_EQ(again->get(), Result::granted);
}

TEST_F(PermissionProbeTest, WithoutDataForThirtySecondsAccessIsDenied) {
  // Buffers do arrive in both shapes, but neither carries data, so the observer never reports
  // input.
  for (const simaudio::InputShape shape : {simaudio::InputShape::nullData, simaudio::InputShape::zeroBytes}) {
    SCOPED_TRACE(static_cast<int>(shape));
    server().setAggregateIOConfig({.bufferFrames = 480, .shape = shape});
    const auto answer = ask();
    // Stops 10 ms short of the limit to show that no answer comes early; the next step reaches
    // 30,090 ms, past the latest time allowed below.
    driver.advance(29'990ms);
    EXPECT_EQ(answer->get(), std::nullopt);
    driver.advance(100ms);
    ASSERT_EQ(answer->get(), Result::denied);
    EXPECT_GE(answer->after, 30s);
    // Polls are 25 ms apart, so the limit may be noticed up to one poll late: 30,000 + 25 = 30,025
    // ms.
    EXPECT_LE(answer->after, 30'025ms);
    EXPECT_EQ(answer->taps, 0u);
    EXPECT_EQ(answer->devices, 0u);
    // The manager is shared by both rounds, so only the last status belongs to this one.
    EXPECT_EQ(tapManager->statuses().back(), ca::kAudioDevicePermissionsError);
  }
}

TEST_F(PermissionProbeTest, ARefusedTapBuildsNoDevice) {
  server().setTapPermission(simaudio::TapPermission::refused);
  const auto answer = ask();
  driver.advance(1ms);
  EXPECT_EQ(answer->get(), Result::denied);
  EXPECT_THAT(lifecycleCalls(), ElementsAre("AudioHardwareCreateProcessTap failed"));
  // The capture was never started, so there is no status to record.
  EXPECT_THAT(tapManager->statuses(), IsEmpty());
}

TEST_F(PermissionProbeTest, ADeviceThatDoesNotStartIsNotPolledNorStoppedButRemoved) {
  failOnDevice(Call::deviceStart, kWhat);
  const auto answer = ask();
  // Runs only what is already due, so an answer here cannot have waited for a poll.
  driver.advance(0ms);
  ASSERT_EQ(answer->get(), Result::denied);
  EXPECT_EQ(answer->after, 0ms) << "no 25 ms wait";
  EXPECT_THAT(tapManager->statuses(), ElementsAre(kWhat));
  // A device that never started gets no stop call, but its procedure and the device itself were
  // created and must still be removed.
  EXPECT_THAT(deviceCalls(device), ElementsAre("AudioHardwareCreateAggregateDevice", "AudioDeviceCreateIOProcID",
                                               "AudioDeviceStart failed", "AudioDeviceDestroyIOProcID",
                                               "AudioHardwareDestroyAggregateDevice"));
  EXPECT_EQ(answer->taps, 0u);
}

TEST_F(PermissionProbeTest, ASilentOutputThatCannotStartEndsTheCaptureNotReady) {
  av::faults::failNextEngineStart(kWhat);
  // Only notes the device's number; the fault is in the audio engine, not on the device.
  tapManager->beforeCapture = [this](ca::AudioObjectID tap) { device = tap + 1; };
  const auto answer = ask();
  driver.advance(10ms);
  ASSERT_EQ(answer->get(), Result::denied);
  // The engine's own error is replaced by the not-ready status.
  EXPECT_THAT(tapManager->statuses(), ElementsAre(ca::kAudioHardwareNotReadyError));
  // No start appears, so the silent output has to be running before the device is started.
  EXPECT_THAT(deviceCalls(device), ElementsAre("AudioHardwareCreateAggregateDevice", "AudioDeviceCreateIOProcID",
                                               "AudioDeviceDestroyIOProcID", "AudioHardwareDestroyAggregateDevice"));
  EXPECT_EQ(answer->devices, 0u);
}

TEST_F(PermissionProbeTest, TeardownFailuresDenyAccessThoughInputCame) {
  struct Case {
    Call call;
    std::vector<std::string> calls;
  };
  // One teardown step fails in each case. The steps after it must still run, and the failed step's
  // status must become the capture's result although input arrived.
  for (const Case& c :
       {Case{Call::deviceStop,
             {"AudioHardwareCreateAggregateDevice", "AudioDeviceCreateIOProcID", "AudioDeviceStart", "AudioDeviceStop failed",
              "AudioDeviceDestroyIOProcID", "AudioHardwareDestroyAggregateDevice"}},
        Case{Call::destroyIOProcID,
             {"AudioHardwareCreateAggregateDevice", "AudioDeviceCreateIOProcID", "AudioDeviceStart", "AudioDeviceStop",
              "AudioDeviceDestroyIOProcID failed", "AudioHardwareDestroyAggregateDevice"}},
        Case{Call::destroyAggregateDevice,
             {"AudioHardwareCreateAggregateDevice", "AudioDeviceCreateIOProcID", "AudioDeviceStart", "AudioDeviceStop",
              "AudioDeviceDestroyIOProcID", "AudioHardwareDestroyAggregateDevice failed"}}}) {
    SCOPED_TRACE(simaudio::callName(c.call));
    failOnDevice(c.call, kWhat);
    const auto answer = ask();
    driver.advance(200ms);
    EXPECT_EQ(answer->get(), Result::denied);
    EXPECT_EQ(tapManager->statuses().back(), kWhat);
    EXPECT_THAT(deviceCalls(device), ElementsAreArray(c.calls));
    EXPECT_EQ(answer->taps, 0u);
    // The failed removal leaves the device on the server. Removing it here succeeds, which shows
    // it was still there, and leaves nothing behind.
    if (c.call == Call::destroyAggregateDevice) {
      EXPECT_EQ(ca::AudioHardwareDestroyAggregateDevice(device), 0);
    }
  }
  EXPECT_THAT(errorLogs(), IsEmpty()) << "one removal succeeded each time";
}

// When the procedure can be neither stopped nor removed, nor its device, it keeps running on an
// observer that is never freed (AddressSanitizer would see a freed one).
TEST_F(PermissionProbeTest, AProcedureThatCannotBeRemovedKeepsItsObserver) {
  // All three removals must fail on the same device, since any one that succeeded would end the
  // procedure.
  tapManager->beforeCapture = [this](ca::AudioObjectID tap) {
    device = tap + 1;
    server().failNext(Call::deviceStop, kWhat, 0, device);
    server().failNext(Call::destroyIOProcID, kWhat, 0, device);
    server().failNext(Call::destroyAggregateDevice, kWhat, 0, device);
  };
  const auto answer = ask();
  driver.advance(200ms);
  EXPECT_EQ(answer->get(), Result::denied);
  EXPECT_THAT(errorLogs(), ElementsAre("capture: operation=permission-capture-teardown state=procedure-stranded "
                                       "aggregateDeviceID=" + std::to_string(device) + " status=" + std::to_string(kWhat)));
  ASSERT_THAT(server().aggregates(), SizeIs(1));
  driver.advance(100ms);  // the stranded procedure runs on
  EXPECT_TRUE(server().aggregates().at(0).running);
  // The fault was used up by the probe's attempt, so this removal works and ends the procedure.
  EXPECT_EQ(ca::AudioHardwareDestroyAggregateDevice(device), 0);
}

TEST_F(PermissionProbeTest, ATapThatCannotBeReleasedDeniesAccessAndIsReported) {
  // Names no object, so it hits the next tap to be destroyed and needs no hook.
  server().failNext(Call::destroyProcessTap, kWhat);
  const auto answer = ask();
  driver.advance(200ms);
  ASSERT_EQ(answer->get(), Result::denied);
  // The capture itself succeeded; the denial comes from the tap's release alone.
  EXPECT_THAT(tapManager->statuses(), ElementsAre(0));
  std::string tap;
  // The tap's number is not known in advance, so it is read from the record of its creation.
  for (const simaudio::CallRecord& r : server().callLog())
    if (r.call == Call::createProcessTap) tap = std::to_string(r.object);
  const std::string status = std::to_string(kWhat);
  EXPECT_THAT(telemetry.events(),
              ElementsAre(LiveTelemetryEvent{"Marlo Live could not release its permission tap",
                                             LiveTelemetryLevel::warning,
                                             {"live", "setup", "destroy-system-audio-permission-tap", status},
                                             {{"component", "setup"},
                                              {"operation", "destroy-system-audio-permission-tap"},
                                              {"tap_id", tap},
                                              {"os_status", status}}}));
}

TEST_F(PermissionProbeTest, CancellingTheWaitTearsDownThenDenies) {
  server().setAggregateIOConfig({.bufferFrames = 480, .shape = simaudio::InputShape::nullData});
  dispatch::TaskToken token;
  // The probe gets a copy of the token, and cancelling the test's copy reaches it, so copies share
  // their state.
  const auto answer = ask(token);
  driver.advance(1s);
  EXPECT_EQ(answer->get(), std::nullopt);
  token.cancel();
  // No time passes, so the cancellation itself ends the wait rather than the next poll.
  driver.advance(0ms);
  ASSERT_EQ(answer->get(), Result::denied);
  EXPECT_EQ(answer->after, 1s);
  EXPECT_EQ(answer->taps, 0u);
  EXPECT_EQ(answer->devices, 0u);
  // A cancelled wait ends with the same status as one that ran out without data.
  EXPECT_THAT(tapManager->statuses(), ElementsAre(ca::kAudioDevicePermissionsError));
}

}  // namespace
}  // namespace marlo::testing
