/*
 * Passes the HAL-style calls on to whichever ca::Backend is installed and converts between host
 * ticks and nanoseconds. A forwarding call copies the backend's shared_ptr under a mutex, releases
 * the mutex and only then calls the backend, so one replaced meanwhile lives until the call
 * returns. The host-time calls skip that mutex and read two atomics that installBackend() sets.
 * With no backend, the forwarding calls that return a status fail with
 * kAudioHardwareNotRunningError, while host time falls back to the system's own.
 */
#include "coreaudio/hardware.h"

#include <atomic>
#include <mutex>
#include <vector>

#include <uuid/uuid.h>

#include "coreaudio/backend.h"
#include "dispatch/clock.h"

namespace ca {

namespace {

constexpr std::uint64_t kNanosPerSecond = 1'000'000'000;

// `mutex` guards both other fields; gClock holds a raw pointer into an object that `clocks` owns.
struct Installed {
  std::mutex mutex;
  std::shared_ptr<Backend> backend;
  // The clock of every backend ever installed, kept so that a host-time read racing an uninstall
  // stays valid (see backend.h). A handful of small objects per process.
  std::vector<std::shared_ptr<const dispatch::Clock>> clocks;
};

Installed& installed() {
  static Installed* state = new Installed;  // never destroyed: IO threads may read it at exit
  return *state;
}

// Read lock-free by the host-time calls. The release store in installBackend() publishes the
// backend's construction; the acquire loads below pair with it.
std::atomic<const dispatch::Clock*> gClock{nullptr};
// Never zero, because it is used as a divisor. At the initial value, ticks and nanoseconds are the
// same number.
std::atomic<std::uint64_t> gTicksPerSecond{kNanosPerSecond};

// The copy is made under the lock, but the lock is gone before the caller uses it, so a backend or
// listener may call back into these functions without deadlocking.
std::shared_ptr<Backend> current() {
  auto& s = installed();
  std::lock_guard lock(s.mutex);
  return s.backend;
}

__extension__ typedef unsigned __int128 Wide;

// a × b ÷ c without overflow for the ranges of host time (c > 0).
std::uint64_t mulDiv(std::uint64_t a, std::uint64_t b, std::uint64_t c) {
  // At 24 MHz, a 64-bit product would wrap after about 768 seconds of host time, hence the 128-bit
  // one. The division rounds down.
  return static_cast<std::uint64_t>(static_cast<Wide>(a) * b / c);
}

}  // namespace

// Passing null uninstalls. hostClock() and hostTicksPerSecond() are called with the mutex held, so
// neither may call a function here that takes it.
void installBackend(std::shared_ptr<Backend> backend) {
  auto& s = installed();
  std::lock_guard lock(s.mutex);
  s.backend = std::move(backend);
  if (s.backend) {
    auto clock = s.backend->hostClock();
    const std::uint64_t tps = s.backend->hostTicksPerSecond();
    // The rate is stored before the clock, so a reader that sees the new clock also sees its rate.
    // A backend reporting 0 ticks is treated as counting nanoseconds, which keeps the conversions
    // from dividing by zero.
    gTicksPerSecond.store(tps ? tps : kNanosPerSecond, std::memory_order_release);
    gClock.store(clock.get(), std::memory_order_release);
    // Must follow clock.get() above, as the move leaves `clock` null.
    s.clocks.push_back(std::move(clock));
  } else {
    gClock.store(nullptr, std::memory_order_release);
    gTicksPerSecond.store(kNanosPerSecond, std::memory_order_release);
  }
}

std::shared_ptr<Backend> installedBackend() { return current(); }

// A null reference and an empty string read the same here. The shared static gives the returned
// reference something to bind to.
const std::string& StringRef::str() const {
  static const std::string empty;
  return text_ ? *text_ : empty;
}

AudioStreamBasicDescription makeFloatStreamDescription(double sampleRate, std::uint32_t channels, bool interleaved) {
  AudioStreamBasicDescription d;
  d.mSampleRate = sampleRate;
  d.mFormatID = kAudioFormatLinearPCM;
  d.mFormatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked | (interleaved ? 0 : kAudioFormatFlagIsNonInterleaved);
  // Sizes describe one buffer: interleaved stereo takes 4 × 2 = 8 bytes a frame, while planar data
  // has a buffer per channel and so 4 bytes whatever the channel count.
  const std::uint32_t frameBytes = interleaved ? 4 * channels : 4;
  d.mBytesPerPacket = frameBytes;
  d.mFramesPerPacket = 1;
  d.mBytesPerFrame = frameBytes;
  d.mChannelsPerFrame = channels;
  d.mBitsPerChannel = 32;
  return d;
}

// With isExclusive set, the list names the processes left out, so an empty list excludes none.
// Each call draws a new UUID, so two taps with equal lists still differ.
CATapDescription CATapDescription::stereoGlobalTapButExcludeProcesses(std::vector<AudioObjectID> excluded) {
  CATapDescription d;
  d.processes = std::move(excluded);
  d.isExclusive = true;
  d.isMono = false;
  d.isMixdown = true;
  d.uuid = makeUUIDString();
  return d;
}

std::string makeUUIDString() {
  uuid_t id;
  uuid_generate_random(id);
  // 32 hex digits, 4 hyphens and the terminating NUL.
  char text[37];
  uuid_unparse_upper(id, text);
  return text;
}

OSStatus AudioObjectGetPropertyData(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                    std::uint32_t inQualifierDataSize, const void* inQualifierData,
                                    std::uint32_t* ioDataSize, void* outData) {
  auto b = current();
  // Checked before the arguments, so null pointers are reported as a parameter error only while a
  // backend is installed.
  if (!b) return kAudioHardwareNotRunningError;
  if (!inAddress || !ioDataSize || !outData) return kAudio_ParamError;
  return b->getPropertyData(inObjectID, *inAddress, inQualifierDataSize, inQualifierData, ioDataSize, outData);
}

bool AudioObjectHasProperty(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress) {
  auto b = current();
  return b && inAddress && b->hasProperty(inObjectID, *inAddress);
}

OSStatus AudioObjectAddPropertyListenerBlock(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                             dispatch::Executor* inQueue, AudioObjectPropertyListenerBlock inListener) {
  auto b = current();
  if (!b) return kAudioHardwareNotRunningError;
  // Both the handle and the callable behind it must be set: the call comes later on a queue, where
  // an empty one could no longer be reported to the caller.
  if (!inAddress || !inListener || !*inListener) return kAudio_ParamError;
  return b->addPropertyListener(inObjectID, *inAddress, inQueue, std::move(inListener));
}

OSStatus AudioObjectRemovePropertyListenerBlock(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                                dispatch::Executor* inQueue,
                                                const AudioObjectPropertyListenerBlock& inListener) {
  auto b = current();
  if (!b) return kAudioHardwareNotRunningError;
  // Only the handle is tested, since removal compares the block and does not call it.
  if (!inAddress || !inListener) return kAudio_ParamError;
  return b->removePropertyListener(inObjectID, *inAddress, inQueue, inListener);
}

OSStatus AudioHardwareCreateProcessTap(const CATapDescription& inDescription, AudioObjectID* outTapID) {
  // The output is reset before anything else can fail, so a caller never mistakes an old ID for a
  // new tap.
  if (!outTapID) return kAudio_ParamError;
  *outTapID = kAudioObjectUnknown;
  auto b = current();
  if (!b) return kAudioHardwareNotRunningError;
  return b->createProcessTap(inDescription, outTapID);
}

OSStatus AudioHardwareDestroyProcessTap(AudioObjectID inTapID) {
  auto b = current();
  return b ? b->destroyProcessTap(inTapID) : kAudioHardwareNotRunningError;
}

std::string AudioHardwareFailureCause() {
  auto b = current();
  return b ? b->failureCause() : std::string();
}

OSStatus AudioHardwareCreateAggregateDevice(const AggregateDeviceDescription& inDescription,
                                            AudioObjectID* outDeviceID) {
  if (!outDeviceID) return kAudio_ParamError;
  *outDeviceID = kAudioObjectUnknown;
  auto b = current();
  if (!b) return kAudioHardwareNotRunningError;
  return b->createAggregateDevice(inDescription, outDeviceID);
}

OSStatus AudioHardwareDestroyAggregateDevice(AudioObjectID inDeviceID) {
  auto b = current();
  return b ? b->destroyAggregateDevice(inDeviceID) : kAudioHardwareNotRunningError;
}

OSStatus AudioDeviceCreateIOProcID(AudioObjectID inDevice, AudioDeviceIOProc inProc, void* inClientData,
                                   AudioDeviceIOProcID* outIOProcID) {
  if (!outIOProcID) return kAudio_ParamError;
  *outIOProcID = nullptr;
  auto b = current();
  if (!b) return kAudioHardwareNotRunningError;
  // Comes after the backend check: with no backend and a null procedure the answer is "not
  // running", not a parameter error.
  if (!inProc) return kAudio_ParamError;
  return b->createIOProcID(inDevice, inProc, inClientData, outIOProcID);
}

OSStatus AudioDeviceDestroyIOProcID(AudioObjectID inDevice, AudioDeviceIOProcID inIOProcID) {
  auto b = current();
  if (!b) return kAudioHardwareNotRunningError;
  if (!inIOProcID) return kAudio_ParamError;
  return b->destroyIOProcID(inDevice, inIOProcID);
}

// Unlike destroy, start and stop pass a null procedure ID through; the pulse backend, for one,
// accepts it as a no-op on a device it knows.
OSStatus AudioDeviceStart(AudioObjectID inDevice, AudioDeviceIOProcID inProcID) {
  auto b = current();
  return b ? b->deviceStart(inDevice, inProcID) : kAudioHardwareNotRunningError;
}

OSStatus AudioDeviceStop(AudioObjectID inDevice, AudioDeviceIOProcID inProcID) {
  auto b = current();
  return b ? b->deviceStop(inDevice, inProcID) : kAudioHardwareNotRunningError;
}

std::uint64_t AudioGetCurrentHostTime() {
  const dispatch::Clock* clock = gClock.load(std::memory_order_acquire);
  // Clocks count nanoseconds whatever the tick rate, so the reading is converted last: at 24 MHz,
  // 1,000 ns become 24 ticks.
  const std::uint64_t ns = clock ? clock->hostNowNs() : dispatch::hostTimeNowNs();
  return AudioConvertNanosToHostTime(ns);
}

double AudioGetHostClockFrequency() {
  return static_cast<double>(gTicksPerSecond.load(std::memory_order_acquire));
}

// Rounding down makes a round trip lossy: at 24 MHz, 1 tick gives 41 ns, and 41 ns convert back to
// 0 ticks.
std::uint64_t AudioConvertHostTimeToNanos(std::uint64_t inHostTime) {
  const std::uint64_t tps = gTicksPerSecond.load(std::memory_order_acquire);
  return tps == kNanosPerSecond ? inHostTime : mulDiv(inHostTime, kNanosPerSecond, tps);
}

std::uint64_t AudioConvertNanosToHostTime(std::uint64_t inNanos) {
  const std::uint64_t tps = gTicksPerSecond.load(std::memory_order_acquire);
  return tps == kNanosPerSecond ? inNanos : mulDiv(inNanos, tps, kNanosPerSecond);
}

}  // namespace ca
