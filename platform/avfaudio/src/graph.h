// The engine's render side: node cores, the links that pull one node from another, the lock-free
// hand-over of scheduled buffers and parameter changes, and the engine state.
//
// Who touches what
//   graph lock (EngineState::graph): nodes, connections, links, mixer taps. Control threads take
//     it; the IO thread takes it with try_lock for one cycle and renders silence when it fails.
//   IO thread only (under the graph lock): the render-side fields marked "render".
//   Player scheduling and play/stop: lock-free towards the IO thread (a Treiber stack of
//     scheduled buffers, atomics for play and stop; see PlayerCore).
//   Callback thread: completions and tap buffers, fed by lock-free structures the IO thread writes.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "audiodsp/stream_resampler.h"
#include "avfaudio/engine.h"
#include "coreaudio/hardware.h"

namespace dispatch {
class SerialQueue;
}

namespace av::detail {

inline constexpr std::uint32_t kMaxRenderFrames = 8192;
inline constexpr std::uint32_t kMaxRenderChannels = AVAudioFormat::kMaxNonInterleavedChannels;

struct EngineState;

// Where a render call stands: the frame of the rendering node's output it starts at, the host
// time (ns) at which that frame is presented, and the node's output rate.
struct RenderTime {
  std::uint64_t sampleTime = 0;
  std::uint64_t hostNs = 0;
  double rate = 0;
};

// Planar scratch for up to kMaxRenderChannels × frames.
class Planes {
 public:
  void allocate(std::uint32_t channels, std::uint32_t frames);
  float* const* data() { return ptr_.data(); }
  float* channel(std::uint32_t c) { return ptr_[c]; }
  std::uint32_t channels() const { return channels_; }
  void zero(std::uint32_t frames, std::uint32_t offset = 0);

 private:
  std::vector<float> storage_;
  std::array<float*, kMaxRenderChannels> ptr_{};
  std::uint32_t channels_ = 0;
  std::uint32_t frames_ = 0;
};

// Adds (or copies) `n` frames of `from` (fc channels) into `to` (tc channels): equal counts copy
// channel by channel, mono goes to every channel, stereo to mono is averaged, otherwise the
// common channels are copied and the rest left alone.
void mapChannels(const float* const* from, std::uint32_t fc, float* const* to, std::uint32_t tc, std::uint32_t n,
                 std::uint32_t toOffset, bool add);

struct NodeCore {
  enum class Kind { player, mixer, output };
  explicit NodeCore(Kind k) : kind(k) {}
  virtual ~NodeCore() = default;

  const Kind kind;
  AVAudioNode* node = nullptr;  // the owning node (set once)
  std::atomic<EngineState*> engine{nullptr};

  // graph lock: the output connection.
  NodeCore* target = nullptr;
  std::optional<AVAudioFormat> outputFormat;

  // Renders n frames of `channels` planar channels at the node's output rate. IO thread.
  virtual void render(std::uint32_t n, const RenderTime& t, float* const* out, std::uint32_t channels) = 0;
  // Rendering starts afresh (engine start or reset). Graph lock held, IO stopped.
  virtual void resetRender() {}
};

// --- players ---

struct ScheduledBuffer {
  ScheduledBuffer* next = nullptr;
  std::shared_ptr<AVAudioPCMBuffer> buffer;
  std::uint32_t frames = 0;
  bool hasTime = false;
  std::int64_t start = 0;  // player frames
  bool loops = false;
  AVAudioPlayerNodeCompletionCallbackType callbackType = AVAudioPlayerNodeCompletionCallbackType::dataPlayedBack;
  AVAudioPlayerNodeCompletionHandler completion;
  std::uint64_t generation = 0;
  std::shared_ptr<const std::atomic<std::uint64_t>> playerGeneration;
  bool dropped = false;
};

// A Treiber stack: any thread pushes, one thread takes everything at once (oldest first).
class BufferStack {
 public:
  ~BufferStack();
  void push(ScheduledBuffer* b);
  ScheduledBuffer* takeAll();  // oldest first

 private:
  std::atomic<ScheduledBuffer*> head_{nullptr};
};

// Play and stop protocol: `generation` counts stops. play() stores the start host time and then
// publishes the generation it belongs to in `playGeneration` (release); the IO thread loads
// `playGeneration` (acquire) and compares it with `generation`, so it sees the start time of the
// very play() it acts on. stop() bumps `generation`: the IO thread then drops every buffer of an
// older generation and the callback thread drops their completions.
struct PlayerCore final : NodeCore {
  PlayerCore() : NodeCore(Kind::player) {}
  ~PlayerCore() override;

  // control side
  std::mutex control;  // orders play/stop/format among callers; never taken by the IO thread
  std::optional<AVAudioFormat> format;  // the output connection's, under `control`
  std::shared_ptr<std::atomic<std::uint64_t>> generation = std::make_shared<std::atomic<std::uint64_t>>(1);
  std::atomic<std::uint64_t> playGeneration{0};
  std::atomic<std::uint64_t> startHostNs{0};  // 0: as soon as possible
  BufferStack incoming;

  // render
  std::uint64_t renderGeneration = 1;
  ScheduledBuffer* active = nullptr;  // in schedule order
  ScheduledBuffer* activeTail = nullptr;
  std::int64_t position = 0;  // player frames rendered since the start
  std::int64_t cursor = 0;    // end of the last scheduled buffer
  bool started = false;

  bool playRequested() const;
  // Takes new buffers and handles stops. IO thread, every cycle.
  void sync(EngineState& owner);
  // The next k frames of the player's timeline into out[c] + offset.
  void produce(EngineState& owner, std::uint32_t k, float* const* out, std::uint32_t channels, std::uint32_t offset);
  void render(std::uint32_t, const RenderTime&, float* const*, std::uint32_t) override {}  // pulled through produce()
  void resetRender() override;
  void dropAll(EngineState* owner);
};

// --- links: how a node pulls its input ---

class InputLink {
 public:
  InputLink(std::shared_ptr<NodeCore> source, const AVAudioFormat& format, double targetRate);
  NodeCore& source() { return *source_; }
  std::uint32_t channels() const { return channels_; }
  // n frames at the target rate into out (channels() planes).
  void render(EngineState& engine, std::uint32_t n, const RenderTime& t, float* const* out);
  void reset();

 private:
  void pull(EngineState& engine, std::uint32_t k, const RenderTime& t, float* const* out, std::uint32_t offset);
  void pullSource(EngineState& engine, std::uint32_t k, const RenderTime& t, float* const* out, std::uint32_t offset);

  std::shared_ptr<NodeCore> source_;
  std::uint32_t channels_;
  double sourceRate_;
  double targetRate_;
  std::unique_ptr<audiodsp::StreamResampler> resampler_;  // null at equal rates
  Planes block_;
  std::vector<float> interleaved_;
  std::vector<float> fifo_;  // converted frames, interleaved
  std::size_t fifoStart_ = 0;
  std::size_t fifoEnd_ = 0;
  std::uint64_t sourceFrames_ = 0;
};

// --- mixers ---

// A parameter value with its ramp, handed from any thread to the IO thread as a seqlock without
// fences: the writer makes `sequence` odd (relaxed), stores the fields with release, and makes it
// even again (release); the reader loads `sequence` (acquire), the fields (acquire) and
// `sequence` again, and accepts the fields when both reads give the same even value. A field
// written by a newer writer synchronizes with the reader's acquire load, so the newer odd
// sequence is visible to the second read and the torn read is refused. Writers are serialized by
// `writers`. Only the latest change counts: a ramp always starts from the current value.
struct ParameterMailbox {
  std::mutex writers;
  std::atomic<std::uint64_t> sequence{0};
  std::atomic<float> target{1.0f};
  std::atomic<std::uint32_t> rampFrames{0};
  std::atomic<float> latest{1.0f};  // what value() reports

  void post(float value, std::uint32_t ramp);
  // IO thread: true with the change when a new one arrived since `seen`.
  bool take(std::uint64_t* seen, float* value, std::uint32_t* ramp) const;
};

struct TapState {
  std::uint32_t bufferSize = 0;
  AVAudioFormat format = AVAudioFormat::hardware(0, 0);
  AVAudioNodeTapBlock block;

  // The IO thread writes rendered frames, the callback thread reads whole buffers (SPSC, indices
  // published with release and read with acquire).
  std::uint32_t capacity = 0;  // power of two, in frames
  std::vector<float> samples;  // planar: channel c at [c × capacity]
  std::vector<std::uint64_t> hostNs;
  std::vector<std::uint64_t> sampleTime;
  std::atomic<std::uint64_t> writeIndex{0};
  std::atomic<std::uint64_t> readIndex{0};
  std::atomic<std::uint64_t> overruns{0};

  // Removal waits for a delivery in flight on another thread.
  std::mutex mutex;
  std::condition_variable idle;
  bool removed = false;
  bool delivering = false;
  std::thread::id deliverer;

  void write(const float* const* planes, std::uint32_t channels, std::uint32_t n, const RenderTime& t);
};

struct MixerCore final : NodeCore {
  MixerCore() : NodeCore(Kind::mixer) {}
  static constexpr std::uint64_t kVolumeAddress = 0;

  std::vector<std::unique_ptr<InputLink>> inputs;  // graph lock
  std::shared_ptr<TapState> tap;                   // graph lock
  ParameterMailbox volume;

  // render
  std::uint64_t seen = 0;
  float gain = 1.0f;
  float rampFrom = 1.0f;
  float rampTo = 1.0f;
  std::uint32_t rampTotal = 0;
  std::uint32_t rampDone = 0;
  std::uint64_t rendered = 0;
  Planes scratch;

  void render(std::uint32_t n, const RenderTime& t, float* const* out, std::uint32_t channels) override;
  void resetRender() override;
};

struct OutputCore final : NodeCore {
  OutputCore() : NodeCore(Kind::output) {}
  std::unique_ptr<InputLink> input;  // graph lock
  std::atomic<ca::AudioObjectID> device{0};  // 0: follow the default output device
  void render(std::uint32_t, const RenderTime&, float* const*, std::uint32_t) override {}
  void resetRender() override;
};

// --- the engine ---

struct ListenerRegistration {
  ca::AudioObjectID object;
  ca::AudioObjectPropertyAddress address;
  ca::AudioObjectPropertyListenerBlock block;
};

struct Connection {
  std::shared_ptr<AVAudioNode> from;
  std::shared_ptr<AVAudioNode> to;
  AVAudioFormat format;
};

struct EngineState : std::enable_shared_from_this<EngineState> {
  EngineState();
  ~EngineState();

  AVAudioEngine* owner = nullptr;

  // Lock order: lifecycle, then graph. `lifecycle` serializes start, stop and reset (held while
  // waiting for the IO thread); a configuration-change listener only try_locks it.
  std::mutex lifecycle;
  std::mutex graph;

  std::vector<std::shared_ptr<AVAudioNode>> nodes;  // graph lock
  std::vector<Connection> connections;              // graph lock
  std::shared_ptr<AVAudioOutputNode> output;
  std::mutex mainMixerMutex;
  std::shared_ptr<AVAudioMixerNode> mainMixer;      // made once, under mainMixerMutex

  // Set by start() before the IO procedure runs; read by the IO thread.
  std::atomic<bool> running{false};
  ca::AudioObjectID device = 0;
  ca::AudioDeviceIOProcID proc = nullptr;
  double deviceRate = 0;
  std::vector<ListenerRegistration> listeners;  // lifecycle
  std::unique_ptr<dispatch::SerialQueue> configQueue;

  // render
  std::uint64_t renderedFrames = 0;
  Planes outputPlanes;
  Planes devicePlanes;

  // Callback thread: woken by the IO thread through `wake` (atomic wait/notify).
  BufferStack retired;
  std::atomic<std::uint32_t> wake{0};
  std::atomic<bool> exiting{false};
  std::thread callbackThread;
  std::mutex tapsMutex;  // the callback thread's list of taps; never taken by the IO thread
  std::vector<std::shared_ptr<TapState>> taps;

  void ensureCallbackThread();
  void runCallbacks();
  void deliverTap(TapState& tap);
  void retire(ScheduledBuffer* b, bool dropped);

  // Recreates every link from the connections, for the current formats and device rate.
  void rebuildLinksLocked();
  void stopPlayers();

  bool startLocked(Error* error);
  void stopLocked();
  void onConfigurationChange();
  static ca::OSStatus ioProc(ca::AudioObjectID, const ca::AudioTimeStamp*, const ca::AudioBufferList*, const ca::AudioTimeStamp*,
                             ca::AudioBufferList*, const ca::AudioTimeStamp*, void*);
  void render(ca::AudioBufferList* out, const ca::AudioTimeStamp* outTime);
};

}  // namespace av::detail
