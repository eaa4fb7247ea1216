// An in-process simulated audio server behind the HAL calls (a ca::Backend).
//
// What it simulates
//   Output devices (the speakers): each alive device has its own IO thread that runs one cycle
//   per buffer of `bufferFrames` frames, paced by the host clock. Per cycle it
//     1. calls every started IO procedure of the device (the clients' output; the client is this
//        process, whose process object the 'id2p' translation gives),
//     2. on the default output device, pulls every source process ("what the system plays"),
//     3. feeds each process tap the mix of the processes it hears (sources and the client) and
//        hands that mix to the aggregate devices running over the tap,
//     4. mixes what is not silenced by a muted tap into the device's output and writes it to the
//        device's sink (memory and/or a float WAV file): what a listener would hear.
//   Sources: audio files (libsndfile) or generated frames, resampled to the default device's rate
//   with libsoxr, following default-output changes, with gain, looping and inserted silences.
//   Aggregate devices over a tap: their own IO thread at the tap's rate delivers the tapped frames
//   to their IO procedures as input, stamped with the host time at which the output device played
//   their first frame.
//
// Timing model
//   An output device of rate r, buffer n frames, safety offset S and latency L ('saft', 'ltnc')
//   outputs frame k at O(k) = O(0) + k ÷ r. The cycle for frames [k, k + n) runs one buffer plus
//   the safety offset ahead, at O(k) − (n + S) ÷ r; its output time stamp carries sample time k and
//   host time O(k), which is what an AVAudioTime host time (play(at:)) means. The first cycle runs
//   when the device starts. The listener hears frame k at O(k) + L ÷ r: a sink's recording starts
//   at the output time of its first frame, so its first L frames are silence. What a tap hears is
//   stamped with its output time too: an aggregate device hands over frames only once they have
//   been output, its first cycle running one of its own buffers plus two output buffers and the
//   safety offset after it started.
//   An aggregate device keeps the rate the tap had when it was created. When the default output
//   later runs at another rate (48 → 96 kHz, say), the tapped frames are converted to the
//   aggregate's rate if a tap of its description asked for drift compensation ("drift": true),
//   with libsoxr; otherwise they are dropped. Frames an aggregate loses, to that or to a full
//   ring while it is stalled, are counted in AggregateInfo::overruns and droppedFrames.
//   stallIO() holds a device's IO while time passes: the cycles due meanwhile run late, back to
//   back, when the stall ends (an output device's listener hears silence for them).
//
// Clock modes
//   realtime: host time is CLOCK_MONOTONIC (dispatch::systemClock()); IO threads sleep until
//             their deadlines.
//   manual:   host time is the clock of a dispatch::VirtualTimeDriver (Config::driver, or one the
//             server makes for itself); the IO cycles are participants of that driver and run,
//             one at a time, each on its device's IO thread, when advance() reaches them (output
//             devices before aggregates at equal deadlines), in one deadline order with the
//             driver's timers and sleepers: deterministic and as fast as the CPU allows.
//   hostTicksPerSecond ≠ 1e9 makes host ticks differ from nanoseconds (24 MHz, say), so code that
//   forgets AudioConvertHostTimeToNanos shows up in tests.
//
// Guarantees
//   AudioDeviceStop, AudioDeviceDestroyIOProcID, AudioHardwareDestroyAggregateDevice and
//   AudioObjectRemovePropertyListenerBlock return only after a callback in flight on another
//   thread has returned. No server lock is held while a client's IO procedure or listener runs.
//   Listeners run on the queue they were added with (or the server's own serial queue), one call
//   per change.
//
// Threads: every member may be called from any thread except that advance() must not be called
// from an IO procedure, a listener or a queue of the driver. Driver calls (setNominalRate, ...)
// are for tests and tools.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include "coreaudio/backend.h"
#include "coreaudio/types.h"
#include "dispatch/clock.h"

namespace dispatch {
class TimeSource;
class VirtualTimeDriver;
}  // namespace dispatch

namespace simaudio {

using ca::AudioObjectID;
using ca::OSStatus;

enum class ClockMode { realtime, manual };

struct OutputDeviceSpec {
  std::string uid;   // empty: "sim-output-<id>"
  std::string name;  // empty: "Simulated Output <id>"
  double sampleRate = 48000;
  std::uint32_t bufferFrames = 512;
  std::uint32_t latencyFrames = 0;
  std::uint32_t safetyOffsetFrames = 0;
  std::uint32_t channels = 2;
  bool hasStreamConfiguration = true;  // whether 'slay' exists in the output scope
};

// A silence inserted into a source's playback: during [at, at + duration) seconds of playback the
// source plays zeros and its file position stands still.
struct Silence {
  double atSeconds = 0;
  double durationSeconds = 0;
};

struct SourceSpec {
  std::string path;              // an audio file libsndfile reads; or, when empty:
  std::vector<float> frames;     // interleaved frames of `channels` channels at `sampleRate`
  double sampleRate = 48000;
  std::uint32_t channels = 2;
  float gain = 1.0f;
  bool loop = false;             // otherwise zeros after the end
  std::vector<Silence> silences;
  std::string name;
};

// How an aggregate device hands captured frames to its IO procedures.
enum class InputLayout {
  interleavedStereo,  // one buffer, 2 channels
  planarStereo,       // two buffers, 1 channel each
  mono,               // one buffer, 1 channel: (left + right) ÷ 2
  planarNullSecond,   // two buffers whose second has null data
};
// Faults of the input buffers themselves.
enum class InputShape {
  normal,
  nullData,   // every buffer's data pointer is null
  zeroBytes,  // every buffer's byte size is 0
  subFrame,   // the first buffer holds half a frame's bytes
  absurdChannels,  // the first buffer claims 2^30 channels (4 bytes each: 2^32, 0 in 32 bits)
};

struct AggregateIOConfig {
  std::uint32_t bufferFrames = 512;  // up to kMaxIOFrames; 4097 makes an oversized buffer
  InputLayout layout = InputLayout::interleavedStereo;
  bool hostTimeValid = true;
  InputShape shape = InputShape::normal;
};

// Whether the user allowed this process to record system audio.
enum class TapPermission {
  granted,
  refused,  // AudioHardwareCreateProcessTap fails with the permission status
  silent,   // taps are created, but aggregates over them deliver buffers with null data
};

// The calls in the log and the ones faults can target.
enum class Call {
  getPropertyData,
  addPropertyListener,
  removePropertyListener,
  createProcessTap,
  destroyProcessTap,
  createAggregateDevice,
  destroyAggregateDevice,
  createIOProcID,
  destroyIOProcID,
  deviceStart,
  deviceStop,
};
const char* callName(Call call);

struct CallRecord {
  Call call;
  AudioObjectID object = 0;
  std::uint32_t selector = 0;  // for property calls
  OSStatus status = 0;
};

struct TapInfo {
  AudioObjectID id = 0;
  std::string uid;
  std::string name;
  std::vector<AudioObjectID> processes;
  bool isExclusive = true;
  bool isPrivate = false;
  bool muted = false;  // silences what it hears right now
};

struct AggregateInfo {
  AudioObjectID id = 0;
  std::string uid;
  std::string name;
  bool isPrivate = false;
  bool tapAutoStart = false;
  std::vector<std::string> tapUIDs;
  bool running = false;
  double rate = 0;              // fixed at creation
  std::uint64_t underruns = 0;  // cycles that found fewer tapped frames than a buffer
  std::uint64_t overruns = 0;   // output cycles whose tapped frames the aggregate could not all keep
  std::uint64_t droppedFrames = 0;
};

class Server final : public ca::Backend {
 public:
  static constexpr std::uint32_t kMaxIOFrames = 8192;

  struct Config {
    ClockMode clock = ClockMode::realtime;
    // The driver whose time line the IO cycles join (it makes the mode manual). It must outlive
    // the server. Null in manual mode: the server makes a driver of its own, on `manualClock`
    // (shared with executors, say) or on a new clock.
    dispatch::VirtualTimeDriver* driver = nullptr;
    std::shared_ptr<dispatch::ManualClock> manualClock;
    std::uint64_t hostTicksPerSecond = 1'000'000'000;
    std::int32_t clientPid = static_cast<std::int32_t>(::getpid());
  };

  static std::shared_ptr<Server> create(Config config);
  static std::shared_ptr<Server> create() { return create(Config{}); }
  // Stops every IO thread; call after the clients are gone.
  ~Server() override;

  // --- Devices (the driver side) ---
  // Adds an output device; the first one becomes the default output.
  AudioObjectID addOutputDevice(OutputDeviceSpec setup = {});
  void setDefaultOutput(AudioObjectID device);
  void setNominalRate(AudioObjectID device, double rate);
  void setBufferFrames(AudioObjectID device, std::uint32_t frames);
  // 'ltnc' and 'saft' (output scope); listeners of both are told.
  void setLatency(AudioObjectID device, std::uint32_t latencyFrames, std::uint32_t safetyOffsetFrames);
  // Holds the device's IO (an output or aggregate device) for `duration` of host time from now;
  // see the timing model.
  void stallIO(AudioObjectID device, std::chrono::nanoseconds duration);
  // Changes the output stream configuration (channel count; 0: no output channels).
  void setStreamConfiguration(AudioObjectID device, std::uint32_t channels);
  void setAlive(AudioObjectID device, bool alive);
  void removeDevice(AudioObjectID device);
  AudioObjectID defaultOutput() const;

  // --- Sources ("the system's audio") ---
  // Returns the source's process ID (its process object follows from 'id2p'), or 0 with
  // `*error` set when the file cannot be read or the frames make no sense.
  std::int32_t addSource(const SourceSpec& setup, std::string* error = nullptr);
  void removeSource(std::int32_t pid);
  AudioObjectID processObject(std::int32_t pid) const;  // 0 when unknown
  // Whether 'id2p' of the client's pid gives its process object (true) or 0.
  void setClientProcessObjectVisible(bool visible);

  // --- Sinks ("the speakers") ---
  // Memory sinks start recording at once; sinkFrames() copies what was recorded.
  void recordToMemory(AudioObjectID device);
  std::vector<float> sinkFrames(AudioObjectID device) const;
  // A 32-bit float WAV; false when it cannot be opened. Closed by closeSinks() or destruction.
  bool recordToFile(AudioObjectID device, const std::string& path);
  void closeSinks();
  // The host time (ns) at which recorded frame 0 is heard: the output time of the first device
  // frame recorded (which itself lands `latency` frames later); 0 before anything was recorded.
  std::uint64_t sinkStartHostNs(AudioObjectID device) const;
  std::uint32_t sinkChannels(AudioObjectID device) const;

  // --- Faults and knobs ---
  void setTapPermission(TapPermission permission, OSStatus refusal = ca::kAudioDevicePermissionsError);
  // Applies to aggregates created afterwards.
  void setAggregateIOConfig(AggregateIOConfig config);
  // The next matching call fails with `status` and has no effect (selector/object 0: any).
  void failNext(Call call, OSStatus status, std::uint32_t selector = 0, AudioObjectID object = 0);
  // Every matching call fails until clearFaults().
  void failAlways(Call call, OSStatus status, std::uint32_t selector = 0, AudioObjectID object = 0);
  void clearFaults();
  // Reads of a string property return this (nullopt: a null reference); object 0: any object.
  void overrideStringProperty(std::uint32_t selector, std::optional<std::string> value, AudioObjectID object = 0);
  void overrideFloat64Property(std::uint32_t selector, double value, AudioObjectID object = 0);
  // Reads of a 32-bit property of the system object or an output device return this.
  void overrideUInt32Property(std::uint32_t selector, std::uint32_t value, AudioObjectID object = 0);
  void overrideTapFormat(const ca::AudioStreamBasicDescription& format);
  void clearOverrides();

  // --- Observation ---
  std::vector<CallRecord> callLog() const;
  void clearCallLog();
  std::vector<TapInfo> taps() const;
  std::vector<AggregateInfo> aggregates() const;
  std::size_t listenerCount() const;
  std::uint64_t deviceFrameCounter(AudioObjectID device) const;

  // --- Time ---
  ClockMode clockMode() const;
  std::uint64_t hostNowNs() const;
  // Manual mode: the driver's advance(d): runs every cycle, timer and sleeper due up to now + d,
  // then sets the clock to now + d. Realtime mode: nothing.
  void advance(std::chrono::nanoseconds d);
  // Manual mode: the driver; null in realtime mode.
  dispatch::VirtualTimeDriver* driver() const;
  // What to make queues and engines on so that they share the server's time: the driver, or
  // real time.
  dispatch::TimeSource& timeSource() const;

  // ca::Backend
  OSStatus getPropertyData(AudioObjectID object, const ca::AudioObjectPropertyAddress& address,
                           std::uint32_t qualifierSize, const void* qualifier, std::uint32_t* ioDataSize,
                           void* outData) override;
  bool hasProperty(AudioObjectID object, const ca::AudioObjectPropertyAddress& address) override;
  OSStatus addPropertyListener(AudioObjectID object, const ca::AudioObjectPropertyAddress& address,
                               dispatch::Executor* queue, ca::AudioObjectPropertyListenerBlock block) override;
  OSStatus removePropertyListener(AudioObjectID object, const ca::AudioObjectPropertyAddress& address,
                                  dispatch::Executor* queue, const ca::AudioObjectPropertyListenerBlock& block) override;
  OSStatus createProcessTap(const ca::CATapDescription& description, AudioObjectID* outTap) override;
  OSStatus destroyProcessTap(AudioObjectID tap) override;
  OSStatus createAggregateDevice(const ca::AggregateDeviceDescription& description, AudioObjectID* outDevice) override;
  OSStatus destroyAggregateDevice(AudioObjectID device) override;
  OSStatus createIOProcID(AudioObjectID device, ca::AudioDeviceIOProc proc, void* clientData,
                          ca::AudioDeviceIOProcID* outID) override;
  OSStatus destroyIOProcID(AudioObjectID device, ca::AudioDeviceIOProcID id) override;
  OSStatus deviceStart(AudioObjectID device, ca::AudioDeviceIOProcID id) override;
  OSStatus deviceStop(AudioObjectID device, ca::AudioDeviceIOProcID id) override;
  std::shared_ptr<const dispatch::Clock> hostClock() const override;
  std::uint64_t hostTicksPerSecond() const override;

  struct Impl;

 private:
  explicit Server(Config config);
  std::unique_ptr<Impl> impl_;
};

}  // namespace simaudio
