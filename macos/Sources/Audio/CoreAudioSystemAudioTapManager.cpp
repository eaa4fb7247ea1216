/*
 * Creates and destroys the permission tap, and runs a capture on it that tells whether any audio
 * input arrives. A capture is a chain of steps: begin() builds the device, the procedure and the
 * silent output, outputStarted() starts the device, and poll() repeats until input, cancellation
 * or the time limit. Then endWait() stops the output, and outputStopped() tears down the device
 * and reports through finish(). The pending step owns the capture, so nobody else has to keep it.
 * Statuses are collected along the way and reported only after the teardown.
 */
#include "Audio/CoreAudioSystemAudioTapManager.h"

#include <chrono>
#include <exception>
#include <memory>
#include <utility>

#include "Audio/CoreAudioProperty.h"
#include "Audio/IOProcClientData.h"
#include "Audio/LiveSystemAudioPermissionSilentOutput.h"
#include "coreaudio/hardware.h"
#include "coreaudio/tap_description.h"
#include "foundation/log.h"
#include "foundation/uuid.h"

namespace marlo {

namespace {

using namespace std::chrono_literals;

constexpr dispatch::Duration kPollInterval = 25ms;
constexpr dispatch::Duration kWaitLimit = 30s;

// The order of the arguments is the order of precedence: {0, 0, -50} gives -50, and a later
// failure is hidden by an earlier one.
ca::OSStatus firstFailure(std::initializer_list<ca::OSStatus> statuses) {
  for (ca::OSStatus s : statuses)
    if (s != ca::kAudioHardwareNoError) return s;
  return ca::kAudioHardwareNoError;
}

// One permission capture, from reading the tap's UID to removing the device. Its steps run on
// the executor, one continuation after another; each holds the capture alive.
class PermissionCapture final : public std::enable_shared_from_this<PermissionCapture> {
 public:
  PermissionCapture(ca::AudioObjectID tap, dispatch::Executor& executor, dispatch::TaskToken token,
                    LiveSystemAudioTapManaging::CaptureCompletion completion, dispatch::TimeSource& time)
      : tap_(tap), executor_(executor), token_(std::move(token)), completion_(std::move(completion)), time_(time),
        logger_(foundation::kSubsystem, "capture") {}

  // Only when the executor dropped a pending step: what was built still goes, quietly.
  ~PermissionCapture() {
    // Zero means that nothing was built or that removeDevice() has already run, so a capture that
    // finished normally does nothing here.
    if (device_ == 0) return;
    if (started_) (void)ca::AudioDeviceStop(device_, proc_);
    (void)removeDevice();
  }

  void begin() {
    ca::StringRef uid;
    const ca::OSStatus read = coreaudio::readString(tap_, coreaudio::mainAddress(ca::kAudioTapPropertyUID), &uid);
    if (read != ca::kAudioHardwareNoError) return finish(read);
    // The device's tap list names the tap by its UID, so without one there is nothing to capture
    // from.
    if (uid.str().empty()) return finish(ca::kAudio_ParamError);

    const ca::AggregateDeviceDescription description{
        {ca::kAudioAggregateDeviceNameKey, CoreAudioSystemAudioTapManager::kAggregateName},
        {ca::kAudioAggregateDeviceUIDKey,
         std::string(CoreAudioSystemAudioTapManager::kAggregateUIDPrefix) + foundation::Uuid::random().string()},
        {ca::kAudioAggregateDeviceIsPrivateKey, true},
        {ca::kAudioAggregateDeviceTapAutoStartKey, true},
        {ca::kAudioAggregateDeviceTapListKey,
         ca::AggregateDeviceDescription::array(
             {{{ca::kAudioSubTapUIDKey, uid.str()}, {ca::kAudioSubTapDriftCompensationKey, true}}})},
    };
    ca::AudioObjectID device = 0;
    const ca::OSStatus created = ca::AudioHardwareCreateAggregateDevice(description, &device);
    if (created != ca::kAudioHardwareNoError) return finish(created);
    // A success that yields no device counts as a failure, since 0 is also this class's mark for
    // having no device to remove.
    if (device == 0) return finish(ca::kAudio_ParamError);
    device_ = device;

    observer_ = std::make_shared<LiveSystemAudioCaptureObserver>();
    ca::AudioDeviceIOProcID proc = nullptr;
    const ca::OSStatus registered =
        ca::AudioDeviceCreateIOProcID(device_, systemAudioPermissionDeviceIOProc, observer_.get(), &proc);
    if (registered != ca::kAudioHardwareNoError || !proc) {
      // No procedure was registered, so nothing can still use the observer.
      observer_.reset();
      const ca::OSStatus destroyed = ca::AudioHardwareDestroyAggregateDevice(device_);
      device_ = 0;
      // The last entry covers a registration that reported success but gave no procedure: with the
      // device destroyed cleanly the list is {0, 0, kAudio_ParamError}, so the result is still an
      // error.
      return finish(firstFailure({destroyed, registered, ca::kAudio_ParamError}));
    }
    proc_ = proc;

    output_ = std::make_shared<LiveSystemAudioPermissionSilentOutput>(
        std::make_unique<LiveSystemAudioPermissionAVAudioEngine>(time_), time_);
    // From here the closures keep the capture alive, as the caller's own pointer goes when begin()
    // returns.
    output_->start(executor_, [self = shared_from_this()](std::exception_ptr failure) { self->outputStarted(failure); });
  }

 private:
  void outputStarted(std::exception_ptr failure) {
    if (failure) {
      (void)removeDevice();
      // The device was never started at this point, so it is removed without a stop, and the
      // removal statuses give way to the not-ready error.
      return finish(ca::kAudioHardwareNotReadyError);
    }
    startStatus_ = ca::AudioDeviceStart(device_, proc_);
    started_ = startStatus_ == ca::kAudioHardwareNoError;
    // The caller sees startStatus_, not the permissions error passed here, because outputStopped()
    // puts the start's status first. The output is already running, so the way out still leads
    // through endWait().
    if (!started_) return endWait(ca::kAudioDevicePermissionsError);
    waitStart_ = executor_.clock().monotonicNow();
    poll();
  }

  void poll() {
    // The limit is tested first but still looks at the observer, so input that came during the
    // last sleep counts. With sleeps of exactly 25 ms, the 1200th ends at 30 s and closes the
    // wait.
    if (executor_.clock().monotonicNow() - waitStart_ >= kWaitLimit)
      return endWait(observer_->hasReceivedInput() ? ca::kAudioHardwareNoError : ca::kAudioDevicePermissionsError);
    if (observer_->hasReceivedInput()) return endWait(ca::kAudioHardwareNoError);
    dispatch::sleep(executor_, token_, kPollInterval, [self = shared_from_this()](bool cancelled) {
      // Cancelling ends the wait without asking the observer, but the teardown still runs in full
      // and the completion is still called.
      if (cancelled) return self->endWait(ca::kAudioDevicePermissionsError);
      self->poll();
    });
  }

  void endWait(ca::OSStatus result) {
    waitResult_ = result;
    output_->stop(executor_, [self = shared_from_this()] { self->outputStopped(); });
  }

  void outputStopped() {
    const ca::OSStatus stopped = started_ ? ca::AudioDeviceStop(device_, proc_) : ca::kAudioHardwareNoError;
    // Cleared so that the destructor does not stop the device a second time.
    started_ = false;
    const auto [procRemoved, deviceRemoved] = removeDevice();
    finish(firstFailure({startStatus_, waitResult_, stopped, procRemoved, deviceRemoved}));
  }

  // Removes the procedure and the device: their statuses.
  std::pair<ca::OSStatus, ca::OSStatus> removeDevice() {
    const ca::OSStatus procRemoved = ca::AudioDeviceDestroyIOProcID(device_, proc_);
    // Kept aside because device_ is cleared before the destroy call, while the call and the log
    // line still need the number.
    const ca::AudioObjectID device = device_;
    proc_ = nullptr;
    device_ = 0;
    const ca::OSStatus deviceRemoved = ca::AudioHardwareDestroyAggregateDevice(device);
    // One successful removal is enough to end the calls into the observer, so it is kept only when
    // both failed.
    if (observer_ && procRemoved != ca::kAudioHardwareNoError && deviceRemoved != ca::kAudioHardwareNoError) {
      // The procedure may still be called with the observer.
      keepForProcessLifetime(std::move(observer_));
      logger_.error("operation=permission-capture-teardown state=procedure-stranded aggregateDeviceID=%u status=%d",
                    {device, deviceRemoved});
    }
    observer_.reset();
    return {procRemoved, deviceRemoved};
  }

  // Success reaches the caller only when input arrived and every later step succeeded too. The
  // completion is taken out before the call, so it runs at most once.
  void finish(ca::OSStatus status) {
    auto completion = std::move(completion_);
    completion_ = nullptr;
    if (completion) completion(status);
  }

  const ca::AudioObjectID tap_;
  dispatch::Executor& executor_;
  const dispatch::TaskToken token_;
  LiveSystemAudioTapManaging::CaptureCompletion completion_;
  dispatch::TimeSource& time_;
  foundation::Logger logger_;

  ca::AudioObjectID device_ = 0;
  ca::AudioDeviceIOProcID proc_ = nullptr;
  // The IO procedure's reference to its client data.
  std::shared_ptr<LiveSystemAudioCaptureObserver> observer_;
  std::shared_ptr<LiveSystemAudioPermissionSilentOutput> output_;
  // Kept as fields because both are known before the teardown, whose own statuses rank after them
  // in the final result.
  ca::OSStatus startStatus_ = ca::kAudioHardwareNoError;
  ca::OSStatus waitResult_ = ca::kAudioHardwareNoError;
  bool started_ = false;
  // Set once the device has started, so the time the silent output takes to start does not count
  // towards the limit.
  dispatch::Instant waitStart_{};
};

}  // namespace

// A capture removes its own device but not this tap, which stays until destroyPermissionTap() is
// called with its ID.
LiveSystemAudioTapManaging::PermissionTap CoreAudioSystemAudioTapManager::createPermissionTap() {
  ca::CATapDescription description = ca::CATapDescription::stereoGlobalTapButExcludeProcesses({});
  description.name = kTapName;
  description.isPrivate = true;
  description.muteBehavior = ca::CATapMuteBehavior::CATapUnmuted;
  PermissionTap tap;
  tap.status = ca::AudioHardwareCreateProcessTap(description, &tap.tapID);
  return tap;
}

void CoreAudioSystemAudioTapManager::startPermissionCapture(ca::AudioObjectID tapID, dispatch::Executor& executor,
                                                            const dispatch::TaskToken& token, CaptureCompletion completion) {
  // A failure before the silent output is started calls the completion from inside this call, so
  // the caller must be ready for it before the call returns.
  std::make_shared<PermissionCapture>(tapID, executor, token, std::move(completion), time_)->begin();
}

ca::OSStatus CoreAudioSystemAudioTapManager::destroyPermissionTap(ca::AudioObjectID tapID) {
  return ca::AudioHardwareDestroyProcessTap(tapID);
}

}  // namespace marlo
