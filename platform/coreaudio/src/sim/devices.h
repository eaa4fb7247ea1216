// The simulated server's objects and the IO procedure table of a device.
//
// IO procedure slots and the in-flight protocol (no lock on the IO thread):
//   The IO thread brackets the calls of one cycle with two increments of `cycleSeq` (odd while
//   client procedures may run) and, inside, loads each slot's `state`; a stopping thread stores a
//   new `state` and then loads `cycleSeq`. All four operations are seq_cst, so in their single
//   total order either the IO thread's load of `state` comes after the stop (and the procedure is
//   not called) or the stopper's load of `cycleSeq` sees the odd value (and it waits with
//   atomic::wait until the value changes). The closing increment releases everything the
//   procedures wrote; the waiter's load acquires it.
//   A destroyed slot goes through `destroying` until that wait is over, so a new procedure cannot
//   reuse it while the IO thread may still read the old function and client data.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "audiodsp/stream_resampler.h"
#include "coreaudio/tap_description.h"
#include "coreaudio/types.h"
#include "frame_ring.h"
#include "simaudio/server.h"
#include "sink.h"
#include "source_player.h"

namespace simaudio::detail {

enum ProcState : int { kProcFree = 0, kProcDestroying = 1, kProcCreated = 2, kProcStarted = 3 };

struct ProcSlot {
  std::atomic<int> state{kProcFree};
  ca::AudioDeviceIOProc fn = nullptr;  // written only while the slot is free (see above)
  void* client = nullptr;
  std::uintptr_t id = 0;
};

inline constexpr std::size_t kMaxProcsPerDevice = 16;

struct Device {
  virtual ~Device() = default;
  AudioObjectID id = 0;
  std::string uid;
  std::string name;
  std::array<ProcSlot, kMaxProcsPerDevice> procs;

  std::atomic<std::uint64_t> cycleSeq{0};
  std::atomic<std::thread::id> ioThread{};

  // IO thread control, under the server's control lock.
  std::thread thread;
  std::atomic<bool> stopFlag{false};
  bool running = false;
  std::uint64_t nextDeadlineNs = 0;  // where the next run of the thread continues the timeline
  // Server::stallIO: no cycle runs before this host time (ns); 0 when not held.
  std::atomic<std::uint64_t> holdUntilNs{0};

  std::atomic<std::uint64_t> frameCounter{0};  // written by the IO thread only

  void beginCycle() { cycleSeq.fetch_add(1, std::memory_order_seq_cst); }
  void endCycle() {
    cycleSeq.fetch_add(1, std::memory_order_seq_cst);
    cycleSeq.notify_all();
  }
  // Waits until a cycle in flight on another thread has finished its client calls.
  void waitForCycle() const {
    if (ioThread.load(std::memory_order_acquire) == std::this_thread::get_id()) return;
    const std::uint64_t seq = cycleSeq.load(std::memory_order_seq_cst);
    if ((seq & 1) == 0) return;
    cycleSeq.wait(seq, std::memory_order_acquire);
  }
  bool onIOThread() const { return ioThread.load(std::memory_order_acquire) == std::this_thread::get_id(); }
};

struct OutputDevice final : Device {
  double rate = 48000;
  std::uint32_t bufferFrames = 512;
  std::uint32_t latencyFrames = 0;
  std::uint32_t safetyOffsetFrames = 0;
  std::uint32_t channels = 2;
  bool hasStreamConfiguration = true;
  bool alive = true;

  // IO scratch, sized for kMaxIOFrames at the current channel count.
  std::vector<float> procOut;
  std::vector<float> clientMix;
  std::vector<float> deviceMix;
  std::vector<float> clientStereo;
  std::vector<float> tapMix;
  std::vector<float> aggregateMix;
  std::vector<std::uint64_t> frameHostNs;
  Sink sink;

  void allocateScratch() {
    const std::size_t n = Server::kMaxIOFrames;
    procOut.assign(n * channels, 0.0f);
    clientMix.assign(n * channels, 0.0f);
    deviceMix.assign(n * channels, 0.0f);
    clientStereo.assign(2 * n, 0.0f);
    tapMix.assign(2 * n, 0.0f);
    aggregateMix.assign(2 * n, 0.0f);
    frameHostNs.assign(n, 0);
  }
};

// An aggregate device over taps. Its rate is the tap rate when it was created and stays so; when
// the default output later runs at another rate, the tapped frames are converted to it if a tap
// asked for drift compensation, and dropped (and counted) otherwise.
struct AggregateDevice final : Device {
  static constexpr std::size_t kConvertFrames = 4096;

  double rate = 48000;
  bool isPrivate = false;
  bool tapAutoStart = false;
  bool drift = false;  // some tap of the description has "drift": true
  std::vector<std::string> tapUIDs;
  AggregateIOConfig io;
  std::uint64_t delayNs = 0;  // from start to the first cycle

  FrameRing ring{1u << 16};
  std::atomic<bool> consuming{false};  // the output side writes into `ring` (state lock)
  std::atomic<std::uint64_t> underruns{0};
  std::atomic<std::uint64_t> overruns{0};      // output cycles whose tapped frames were not all kept
  std::atomic<std::uint64_t> droppedFrames{0};
  std::uint64_t lastFirstHostNs = 0;  // IO thread only

  // The output side's converter from the tap rate to `rate` (state lock). Output frame j of it
  // is stamped convertAnchorNs + j ÷ rate: the converter's delay is removed, so that is the host
  // time of the input it stands for.
  std::unique_ptr<audiodsp::StreamResampler> converter;
  bool converterStarted = false;
  std::uint64_t convertAnchorNs = 0;
  std::uint64_t convertedFrames = 0;
  std::vector<float> converted = std::vector<float>(2 * kConvertFrames);
  std::vector<std::uint64_t> convertedHostNs = std::vector<std::uint64_t>(kConvertFrames);

  std::vector<float> stereo = std::vector<float>(2 * Server::kMaxIOFrames);
  std::vector<float> plane0 = std::vector<float>(Server::kMaxIOFrames);
  std::vector<float> plane1 = std::vector<float>(Server::kMaxIOFrames);
};

struct Tap {
  AudioObjectID id = 0;
  std::string uid;
  ca::CATapDescription description;

  bool hears(AudioObjectID process) const {
    bool listed = false;
    for (AudioObjectID p : description.processes) listed = listed || p == process;
    return description.isExclusive ? !listed : listed;
  }
};

struct Process {
  std::int32_t pid = 0;
  AudioObjectID object = 0;
  std::unique_ptr<SourcePlayer> player;  // null for the client process
  std::vector<float> scratch;             // stereo, kMaxIOFrames
};

}  // namespace simaudio::detail
