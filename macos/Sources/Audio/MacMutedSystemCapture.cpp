#include "Audio/MacMutedSystemCapture.h"

#include <cstdint>
#include <utility>

#include "Audio/CoreAudioProperty.h"
#include "Audio/IOProcClientData.h"
#include "Audio/MutedCaptureContext.h"
#include "Models/LiveError.h"
#include "avfaudio/format.h"
#include "coreaudio/hardware.h"
#include "coreaudio/tap_description.h"
#include "foundation/process_info.h"
#include "foundation/uuid.h"

namespace marlo {

namespace {

using coreaudio::mainAddress;
using coreaudio::readString;
using coreaudio::readValue;

std::optional<ca::AudioObjectID> currentProcessObjectID() {
  const std::int32_t pid = foundation::ProcessInfo::current().processIdentifier();
  ca::AudioObjectID object = 0;
  const ca::OSStatus status = readValue(ca::kAudioObjectSystemObject,
                                        mainAddress(ca::kAudioHardwarePropertyTranslatePIDToProcessObject), &object,
                                        sizeof pid, &pid);
  if (status != ca::kAudioHardwareNoError) throw LiveError::coreAudio("Resolve current process audio object", status);
  if (object == 0) return std::nullopt;
  return object;
}

ca::AudioStreamBasicDescription tapFormat(ca::AudioObjectID tap) {
  ca::AudioStreamBasicDescription format;
  const ca::OSStatus status = readValue(tap, mainAddress(ca::kAudioTapPropertyFormat), &format);
  if (status != ca::kAudioHardwareNoError) throw LiveError::coreAudio("Read process tap format", status);
  return format;
}

void validateFloatPCM(const ca::AudioStreamBasicDescription& format, const std::string& operation) {
  if (format.mFormatID != ca::kAudioFormatLinearPCM || format.mBitsPerChannel != 32 || format.mChannelsPerFrame != 2 ||
      (format.mFormatFlags & ca::kAudioFormatFlagIsFloat) == 0)
    throw LiveError::message(operation + " must use 32-bit float PCM");
}

std::string tapUID(ca::AudioObjectID tap) {
  ca::StringRef uid;
  const ca::OSStatus status = readString(tap, mainAddress(ca::kAudioTapPropertyUID), &uid);
  if (status != ca::kAudioHardwareNoError) throw LiveError::coreAudio("Read process tap UID", status);
  if (uid.str().empty()) throw LiveError::message("The process tap did not provide a capture UID");
  return uid.str();
}

ca::AggregateDeviceDescription aggregateDescription(const std::string& tapUID) {
  return ca::AggregateDeviceDescription{
      {ca::kAudioAggregateDeviceNameKey, MacMutedSystemCapture::kAggregateName},
      {ca::kAudioAggregateDeviceUIDKey,
       std::string(MacMutedSystemCapture::kAggregateUIDPrefix) + foundation::Uuid::random().string()},
      {ca::kAudioAggregateDeviceIsPrivateKey, true},
      {ca::kAudioAggregateDeviceTapAutoStartKey, true},
      {ca::kAudioAggregateDeviceTapListKey,
       ca::AggregateDeviceDescription::array(
           {{{ca::kAudioSubTapUIDKey, tapUID}, {ca::kAudioSubTapDriftCompensationKey, true}}})},
  };
}

}  // namespace

MacMutedSystemCapture::MacMutedSystemCapture(dispatch::TimeSource& time)
    : time_(time), logger_(foundation::kSubsystem, "capture") {}

MacMutedSystemCapture::~MacMutedSystemCapture() {
  try {
    releaseMute();
  } catch (...) {
    // Destruction cannot report; the tap and the device are gone or beyond our reach anyway.
  }
}

void MacMutedSystemCapture::acquireMute(MacSystemAudioRouteChangeHandler onChange) {
  onChange_->set(std::move(onChange));
  // A tap left over from a release that failed still mutes: destroy it once more and start from
  // a fresh one; if it still cannot go, it keeps serving (it mutes and captures as before).
  if (tapID_ != 0 && (!tapDestroyFailed_ || destroyHeldTap("acquire-mute") != ca::kAudioHardwareNoError)) return;

  const std::optional<ca::AudioObjectID> processObject = currentProcessObjectID();
  ca::CATapDescription description = ca::CATapDescription::stereoGlobalTapButExcludeProcesses(
      processObject ? std::vector<ca::AudioObjectID>{*processObject} : std::vector<ca::AudioObjectID>{});
  description.name = kTapName;
  description.isPrivate = true;
  description.muteBehavior = ca::CATapMuteBehavior::CATapMuted;
  ca::AudioObjectID tap = 0;
  const ca::OSStatus status = ca::AudioHardwareCreateProcessTap(description, &tap);
  if (status != ca::kAudioHardwareNoError) throw LiveError::coreAudio("AudioHardwareCreateProcessTap", status);

  std::string uid;
  try {
    validateFloatPCM(tapFormat(tap), "Process tap");
    uid = tapUID(tap);
  } catch (...) {
    destroyNewTap(tap);
    throw;
  }
  tapID_ = tap;
  tapUID_ = std::move(uid);
}

void MacMutedSystemCapture::destroyNewTap(ca::AudioObjectID tap) {
  // Its status changes nothing: the tap was never handed out, and the first error is the one
  // that explains the failure.
  (void)ca::AudioHardwareDestroyProcessTap(tap);
}

void MacMutedSystemCapture::startCapture(std::shared_ptr<LiveSessionHandle> session) {
  if (tapID_ == 0 || !tapUID_) throw LiveError::message("The muted system-audio tap is not available");
  stopCapture();

  ca::AudioObjectID aggregate = 0;
  const ca::OSStatus created = ca::AudioHardwareCreateAggregateDevice(aggregateDescription(*tapUID_), &aggregate);
  if (created != ca::kAudioHardwareNoError) throw LiveError::coreAudio("AudioHardwareCreateAggregateDevice", created);
  aggregateDeviceID_ = aggregate;

  try {
    const double rate = tapFormat(tapID_).mSampleRate;
    const auto sourceFormat = av::AVAudioFormat::fromStreamDescription(ca::makeFloatStreamDescription(rate, 2, true));
    if (!sourceFormat) throw LiveError::message("The process tap exposed an invalid capture format");

    // Reports a worker failure as a change of this capture's device, if the capture still exists.
    std::weak_ptr<MacSystemAudioRouteChangeSlot> onChange = onChange_;
    auto onFailure = [onChange, aggregate, logger = logger_](const std::string& message) {
      logger.error("operation=capture-worker state=failed reason=%{public}s", {message});
      if (auto slot = onChange.lock())
        (*slot)(MacSystemAudioRouteChange{MacSystemAudioRouteChangeKind::captureConfiguration, aggregate, message});
    };
    auto context = std::make_shared<MutedCaptureContext>(std::move(session), *sourceFormat, std::move(onFailure), time_);

    // The procedure's own reference, held from before it can first be called.
    ioProcClientData_ = context;
    ca::AudioDeviceIOProcID proc = nullptr;
    const ca::OSStatus registered = ca::AudioDeviceCreateIOProcID(aggregate, mutedCaptureDeviceIOProc, context.get(), &proc);
    if (registered != ca::kAudioHardwareNoError)
      throw LiveError::coreAudio("Create Apple Core Audio capture IOProc", registered);
    if (!proc) throw LiveError::message("Unable to create the Apple Core Audio capture IOProc");

    captureIOProcID_ = proc;
    captureContext_ = context;
    context->start();
    const ca::OSStatus started = ca::AudioDeviceStart(aggregate, proc);
    if (started != ca::kAudioHardwareNoError) throw LiveError::coreAudio("Start Apple Core Audio capture", started);
  } catch (...) {
    (void)tearDownCapture();  // statuses of undoing a partial start are not the error to report
    throw;
  }
}

void MacMutedSystemCapture::stopCapture() {
  const ca::AudioObjectID aggregate = aggregateDeviceID_;
  const ca::OSStatus destroyed = tearDownCapture();
  if (aggregate != 0 && destroyed != ca::kAudioHardwareNoError)
    throw LiveError::coreAudio("AudioHardwareDestroyAggregateDevice", destroyed);
}

ca::OSStatus MacMutedSystemCapture::tearDownCapture() {
  const ca::AudioObjectID aggregate = aggregateDeviceID_;
  const ca::AudioDeviceIOProcID proc = captureIOProcID_;

  // 1. The procedure stops first, so the ring has no writer when it stops; a failed stop is
  //    survivable because the context outlives the procedure (below).
  if (aggregate != 0 && proc) (void)ca::AudioDeviceStop(aggregate, proc);
  // 2. The worker sees the stopped ring and returns.
  if (captureContext_ && captureContext_->isRunning()) captureContext_->stop();
  // 3. The context goes, but the procedure's reference keeps it until the procedure is gone.
  captureContext_.reset();

  bool procedureDestroyed = proc == nullptr;
  ca::OSStatus destroyed = ca::kAudioHardwareNoError;
  if (aggregate != 0) {
    // 4. Statuses of the procedure's removal are not reported: the device's removal decides.
    if (proc) procedureDestroyed = ca::AudioDeviceDestroyIOProcID(aggregate, proc) == ca::kAudioHardwareNoError;
    captureIOProcID_ = nullptr;
    aggregateDeviceID_ = 0;
    destroyed = ca::AudioHardwareDestroyAggregateDevice(aggregate);
  } else {
    captureIOProcID_ = nullptr;
  }

  if (ioProcClientData_ && !procedureDestroyed && destroyed != ca::kAudioHardwareNoError) {
    // The procedure may still be called: keep what it touches for good, but not the session.
    ioProcClientData_->releaseSession();
    keepForProcessLifetime(std::move(ioProcClientData_));
    logger_.error("operation=capture-teardown state=procedure-stranded aggregateDeviceID=%u status=%d",
                  {aggregate, destroyed});
  }
  ioProcClientData_.reset();
  return destroyed;
}

void MacMutedSystemCapture::releaseMute() {
  std::optional<LiveError> firstError;
  try {
    stopCapture();
  } catch (const LiveError& e) {
    firstError = e;
  }
  if (tapID_ != 0) {
    const ca::OSStatus status = destroyHeldTap("release-mute");
    if (status != ca::kAudioHardwareNoError && !firstError)
      firstError = LiveError::coreAudio("AudioHardwareDestroyProcessTap", status);
  }
  if (firstError) throw *firstError;
}

ca::OSStatus MacMutedSystemCapture::destroyHeldTap(const char* operation) {
  ca::OSStatus status = ca::AudioHardwareDestroyProcessTap(tapID_);
  if (status == ca::kAudioHardwareBadObjectError) {
    // The audio system no longer has the tap (its sound server went, say): nothing mutes any
    // more and nothing is left to retry. Keeping it would fail every later start and stop.
    logger_.notice("operation=%{public}s state=tap-gone tapID=%u", {operation, tapID_});
    status = ca::kAudioHardwareNoError;
  }
  if (status != ca::kAudioHardwareNoError) {
    // Forgetting the tap would leave the user muted with nothing left to retry.
    tapDestroyFailed_ = true;
    logger_.error("operation=%{public}s state=tap-kept tapID=%u status=%d", {operation, tapID_, status});
    return status;
  }
  tapID_ = 0;
  tapUID_.reset();
  tapDestroyFailed_ = false;
  return status;
}

std::optional<std::uint64_t> MacMutedSystemCapture::lastSignalTimeNs() const {
  if (!captureContext_) return std::nullopt;
  return captureContext_->lastSignalTimeNs();
}

}  // namespace marlo
