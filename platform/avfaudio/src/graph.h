// The engine's render side: node cores, the links that pull one node from another, the render
// plan, the lock-free hand-over of scheduled buffers and parameter changes, and the engine state.
//
// Who touches what
//   graph lock (EngineState::graph): nodes, connections, mixer taps, the plan being built.
//     Control threads take it; the IO thread never does.
//   Render plan: what the IO thread renders (which link feeds which node, the mixers' taps). Every
//     graph change builds a new plan, reusing the links (and their converter state) that did not
//     change, and publishes it with one atomic store; the IO thread takes it at the start of its
//     next cycle and retires the old one to the callback thread, which frees it. So no graph
//     change or format read costs a cycle, and a plan is never freed while it is rendered.
//   IO thread only: the render-side fields marked "render", and the links of the current plan.
//   Player scheduling and play/stop: lock-free towards the IO thread (a Treiber stack of
//     scheduled buffers, atomics for play and stop; see PlayerCore).
//   Callback thread: completions, tap buffers and retired plans, fed by lock-free structures the
//     IO thread writes. The IO thread wakes it only when it parked and there is work for it (see
//     EngineState), so a cycle makes no futex call while the callback thread is busy.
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
#include "dispatch/time_source.h"

namespace dispatch {
class SerialQueue;
}

namespace av::detail {

inline constexpr std::uint32_t kMaxRenderFrames = 8192;
inline constexpr std::uint32_t kMaxRenderChannels = AVAudioFormat::kMaxNonInterleavedChannels;

struct EngineState;
struct RenderPlan;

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
  // Seconds from rendering to output while the node is on a running engine's output path, else
  // 0. Written under the graph lock, read without it.
  std::atomic<double> presentationLatency{0.0};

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
  void resetRender() override;
  void dropAll(EngineState* owner);
};

// --- links: how a node pulls its input ---

class InputLink {
 public:
  InputLink(std::shared_ptr<NodeCore> source, const NodeCore* target, const AVAudioFormat& format, double targetRate);
  NodeCore& source() { return *source_; }
  std::uint32_t channels() const { return channels_; }
  // Whether this link is the one a plan needs for that connection (so it can be kept).
  bool matches(const NodeCore* source, const NodeCore* target, const AVAudioFormat& format, double targetRate) const {
    return source_.get() == source && target_ == target && format_ == format && targetRate_ == targetRate;
  }
  // n frames at the target rate into out (channels() planes).
  void render(EngineState& engine, const RenderPlan& plan, std::uint32_t n, const RenderTime& t, float* const* out);
  void reset();

 private:
  void pull(EngineState& engine, const RenderPlan& plan, std::uint32_t k, const RenderTime& t, float* const* out,
            std::uint32_t offset);
  void pullSource(EngineState& engine, const RenderPlan& plan, std::uint32_t k, const RenderTime& t, float* const* out,
                  std::uint32_t offset);

  std::shared_ptr<NodeCore> source_;
  const NodeCore* target_;
  AVAudioFormat format_;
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

  // True when a whole buffer is ready for the callback thread.
  bool write(const float* const* planes, std::uint32_t channels, std::uint32_t n, const RenderTime& t);
};

struct MixerCore final : NodeCore {
  MixerCore() : NodeCore(Kind::mixer) {}
  static constexpr std::uint64_t kVolumeAddress = 0;

  std::shared_ptr<TapState> tap;  // graph lock; the plan carries it to the IO thread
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

  // Renders n frames of `channels` planar channels from its inputs in `plan`. IO thread.
  void render(EngineState& engine, const RenderPlan& plan, std::uint32_t n, const RenderTime& t, float* const* out,
              std::uint32_t channels);
  void resetRender() override;
};

struct OutputCore final : NodeCore {
  OutputCore() : NodeCore(Kind::output) {}
  std::atomic<ca::AudioObjectID> device{0};  // 0: follow the default output device
};

// --- the render plan ---

// Immutable once published, except for the render state inside its links (IO thread only).
struct RenderPlan {
  struct Mixer {
    MixerCore* core = nullptr;
    std::vector<std::shared_ptr<InputLink>> inputs;  // in connection order
    std::shared_ptr<TapState> tap;
  };
  std::shared_ptr<InputLink> output;  // what feeds the output node; null: nothing
  std::vector<Mixer> mixers;
  // The nodes the links point into, kept alive while the plan may be rendered.
  std::vector<std::shared_ptr<AVAudioNode>> nodes;
  RenderPlan* next = nullptr;  // in the retired stack

  const Mixer* mixer(const MixerCore* core) const {
    for (const Mixer& m : mixers)
      if (m.core == core) return &m;
    return nullptr;
  }
};

// A Treiber stack of retired plans: the IO thread pushes, the callback thread takes them all.
class PlanStack {
 public:
  ~PlanStack();
  void push(RenderPlan* p);
  RenderPlan* takeAll();

 private:
  std::atomic<RenderPlan*> head_{nullptr};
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

// The engine. It is also a participant of a virtual-time driver when made on one: its callback
// thread is idle when parked with nothing to do.
//
// Waking the callback thread. The callback thread clears `workPending`, does everything it finds,
// stores `parked` = true and checks `workPending` once more before it waits on `wake`. The IO
// thread stores `workPending` = true after a cycle that left work and then loads `parked`; only
// when it finds it set does it take it (exchange) and bump and notify `wake`. All four are
// seq_cst, so in their single total order either the callback thread's second check sees the
// work or the IO thread sees it parked: no work is left unnoticed, and a busy callback thread
// costs the IO thread no system call.
struct EngineState : std::enable_shared_from_this<EngineState>, dispatch::Participant {
  explicit EngineState(dispatch::TimeSource& time);
  ~EngineState() override;

  AVAudioEngine* owner = nullptr;
  dispatch::TimeSource& time;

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
  double outputLatency = 0;  // graph lock: seconds, while running
  std::vector<ListenerRegistration> listeners;  // lifecycle
  std::unique_ptr<dispatch::SerialQueue> configQueue;

  // Plans (see the top of this file). `pendingPlan` is published by control threads and taken
  // by the IO thread; `currentPlan` belongs to the IO thread while the engine runs and to the
  // starting thread before; `latestPlan` (graph lock) is the last one published, whose links
  // the next plan reuses: it is pending or current, so never freed while it is latest.
  std::atomic<RenderPlan*> pendingPlan{nullptr};
  RenderPlan* currentPlan = nullptr;
  const RenderPlan* latestPlan = nullptr;
  PlanStack retiredPlans;

  // render
  std::uint64_t renderedFrames = 0;
  bool cycleWork = false;  // this cycle left work for the callback thread
  Planes outputPlanes;
  Planes devicePlanes;

  // Callback thread.
  BufferStack retired;
  std::atomic<std::uint32_t> wake{0};
  std::atomic<bool> parked{true};
  std::atomic<bool> workPending{false};
  std::atomic<bool> exiting{false};
  std::thread callbackThread;
  std::mutex tapsMutex;  // the callback thread's list of taps; never taken by the IO thread
  std::vector<std::shared_ptr<TapState>> taps;
  dispatch::Enrollment enrollment;

  void ensureCallbackThread();
  void runCallbacks();
  void deliverTap(TapState& tap);
  void retire(ScheduledBuffer* b, bool dropped);
  // IO thread, end of a cycle: wakes the callback thread if it parked and there is work.
  void signalCallbacks();

  // Builds a plan from the connections, for the current formats and device rate, reusing the
  // links of the latest plan that still fit. Graph lock held.
  RenderPlan* buildPlanLocked();
  // Publishes a new plan for the IO thread and updates the nodes' presentation latency.
  void publishPlanLocked();
  void updateLatenciesLocked();
  void stopPlayers();

  bool startLocked(Error* error);
  void stopLocked();
  void onConfigurationChange();
  static ca::OSStatus ioProc(ca::AudioObjectID, const ca::AudioTimeStamp*, const ca::AudioBufferList*, const ca::AudioTimeStamp*,
                             ca::AudioBufferList*, const ca::AudioTimeStamp*, void*);
  void render(ca::AudioBufferList* out, const ca::AudioTimeStamp* outTime);

  // dispatch::Participant
  std::string describe() const override { return "audio engine callback thread"; }
  std::optional<dispatch::Instant> nextDeadline() const override { return std::nullopt; }
  void fire(dispatch::Instant) override {}
  bool idle() const override;
};

}  // namespace av::detail
