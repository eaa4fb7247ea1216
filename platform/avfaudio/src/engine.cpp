/*
 * Runs a graph of audio nodes against an output device. Graph edits happen under the graph lock
 * and build an immutable-in-use render plan, which is handed to the device's IO thread through an
 * atomic pointer, so rendering takes no graph lock. The IO thread passes finished buffers,
 * replaced plans and tap audio to a callback thread, which runs the client's blocks and frees
 * memory. Starting and stopping are serialised by the lifecycle lock, which is taken before the
 * graph lock. A device change stops the engine and posts a notification.
 */
#include "avfaudio/engine.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "avfaudio/faults.h"
#include "dispatch/serial_queue.h"
#include "foundation/notification_center.h"
#include "graph.h"

namespace av {

using namespace ca;

namespace {

// Reads a fixed-size property of the main element; the status, or 0 with *out set.
template <class T>
OSStatus readProperty(AudioObjectID object, AudioObjectPropertySelector selector, AudioObjectPropertyScope scope, T* out) {
  const AudioObjectPropertyAddress a{selector, scope, kAudioObjectPropertyElementMain};
  std::uint32_t size = sizeof(T);
  return AudioObjectGetPropertyData(object, &a, 0, nullptr, &size, out);
}

// Returns 0 both when the read fails and when there is no default device; callers treat 0 as
// having no device.
AudioObjectID defaultOutputDevice() {
  AudioObjectID device = 0;
  if (readProperty(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice, kAudioObjectPropertyScopeGlobal, &device) != 0)
    return 0;
  return device;
}

// Output channels from the stream configuration; 2 when the device does not say.
std::uint32_t outputChannels(AudioObjectID device) {
  AudioBufferList streams{};
  if (readProperty(device, kAudioDevicePropertyStreamConfiguration, kAudioObjectPropertyScopeOutput, &streams) != 0) return 2;
  std::uint32_t channels = 0;
  // The list has a fixed number of buffer slots, so a larger reported count is cut to what fits.
  // Two buffers of 2 channels add up to 4, and a device without output streams gives 0.
  for (std::uint32_t i = 0; i < std::min(streams.mNumberBuffers, kAudioBufferListCapacity); ++i)
    channels += streams.mBuffers[i].mNumberChannels;
  return channels;
}

}  // namespace

// --- the output unit ---

namespace detail {

// Shares its core with the output node, so a device chosen here is seen by startLocked the next
// time the engine starts. A running engine keeps rendering to the device it started on.
class OutputUnit final : public AUAudioUnit {
 public:
  explicit OutputUnit(std::shared_ptr<OutputCore> core) : core_(std::move(core)) {}
  bool setDeviceID(AudioObjectID device, Error* error) override {
    OSStatus status = 0;
    if (takeSetDeviceIDFault(&status)) return fail(error, Error::osStatus(status));
    // Stored only after the device has reported itself alive, so a rejected id leaves the earlier
    // choice in place.
    std::uint32_t alive = 0;
    status = readProperty(device, kAudioDevicePropertyDeviceIsAlive, kAudioObjectPropertyScopeGlobal, &alive);
    if (status != 0) return fail(error, Error::osStatus(status));
    if (alive != 1) return fail(error, Error::osStatus(kAudioHardwareBadDeviceError));
    core_->device.store(device, std::memory_order_relaxed);
    return true;
  }
  AudioObjectID deviceID() const override {
    // 0 means no explicit choice: the system default is looked up on each call and may differ from
    // one call to the next.
    const AudioObjectID d = core_->device.load(std::memory_order_relaxed);
    return d ? d : defaultOutputDevice();
  }

 private:
  std::shared_ptr<OutputCore> core_;
};

// --- engine state ---

EngineState::EngineState(dispatch::TimeSource& t)
    : time(t),
      configQueue(std::make_unique<dispatch::SerialQueue>("av-engine-configuration", dispatch::Priority::userInitiated, t)) {
  // Both sets of planes are sized for the largest render up front, so render can use them without
  // allocating.
  outputPlanes.allocate(kMaxRenderChannels, kMaxRenderFrames);
  devicePlanes.allocate(kMaxRenderChannels, kMaxRenderFrames);
}

EngineState::~EngineState() {
  enrollment.reset();
  // At most one published plan is still waiting here; currentPlan is the one render last used.
  // They are different objects, so each is freed once.
  delete pendingPlan.exchange(nullptr, std::memory_order_acquire);
  delete currentPlan;
}

// Hands a buffer to the callback thread, which frees it. `dropped` must be set before the push,
// because the buffer may be taken and deleted right afterwards. A dropped buffer is freed without
// its completion being called.
void EngineState::retire(ScheduledBuffer* b, bool dropped) {
  b->dropped = dropped;
  retired.push(b);
  cycleWork = true;
}

// Starts the thread once and keeps it across stops and restarts. The thread owns a reference to
// the state, so the state outlives the engine for as long as the thread runs; the engine's
// destructor tells it to exit.
void EngineState::ensureCallbackThread() {
  if (callbackThread.joinable()) return;
  exiting.store(false, std::memory_order_relaxed);
  callbackThread = std::thread([self = shared_from_this()] { self->runCallbacks(); });
}

// Ends a render cycle, waking the callback thread only if the cycle left work and the thread is
// parked.
void EngineState::signalCallbacks() {
  if (!cycleWork) return;
  cycleWork = false;
  // Must come before the read of parked. runCallbacks does the reverse, storing parked and then
  // reading workPending, so with sequentially consistent order at least one side sees the other
  // and no work is slept through.
  workPending.store(true, std::memory_order_seq_cst);
  if (parked.load(std::memory_order_seq_cst) && parked.exchange(false, std::memory_order_seq_cst)) {
    wake.fetch_add(1, std::memory_order_release);
    wake.notify_one();
  }
}

// Being parked is not enough: between the two steps of signalCallbacks the thread is still marked
// parked although work is already waiting.
bool EngineState::idle() const {
  return parked.load(std::memory_order_seq_cst) && !workPending.load(std::memory_order_seq_cst);
}

void EngineState::runCallbacks() {
  for (;;) {
    // Read before any work is taken. A wake-up arriving later in the pass changes the counter, so
    // the wait at the bottom returns at once instead of missing it.
    const std::uint32_t seen = wake.load(std::memory_order_acquire);
    parked.store(false, std::memory_order_seq_cst);
    // Cleared before the lists are emptied, so work flagged during the pass causes another round.
    workPending.store(false, std::memory_order_seq_cst);
    for (ScheduledBuffer* b = retired.takeAll(); b;) {
      ScheduledBuffer* next = b->next;
      // A buffer scheduled in generation 3 gets no completion once its player has moved on to
      // generation 4, but it is freed all the same.
      const bool current = b->playerGeneration && b->playerGeneration->load(std::memory_order_acquire) == b->generation;
      // Client code runs here on the callback thread and may even destroy the engine.
      if (!b->dropped && current && b->completion) b->completion(b->callbackType);
      delete b;
      b = next;
    }
    // Plans the IO thread has moved on from.
    for (RenderPlan* p = retiredPlans.takeAll(); p;) delete std::exchange(p, p->next);
    // A copy keeps the taps alive and lets their blocks run without tapsMutex held.
    std::vector<std::shared_ptr<TapState>> current;
    {
      std::lock_guard lock(tapsMutex);
      current = taps;
    }
    for (auto& tap : current) deliverTap(*tap);
    current.clear();
    // From here on signalCallbacks will bump the counter, which is why workPending is checked once
    // more before waiting.
    parked.store(true, std::memory_order_seq_cst);
    enrollment.changed();
    // The flag is read only at the end of a pass, so a thread woken to exit goes through the lists
    // once more first.
    if (exiting.load(std::memory_order_acquire)) return;
    if (workPending.load(std::memory_order_seq_cst)) continue;
    wake.wait(seen, std::memory_order_acquire);
  }
}

// Delivers the tap's ring in whole blocks of bufferSize frames and leaves a shorter rest for
// later. With 1024-frame blocks and 3000 frames waiting, two blocks go out and 952 frames stay.
void EngineState::deliverTap(TapState& tap) {
  const std::uint32_t n = tap.bufferSize;
  const std::uint32_t channels = tap.format.channelCount();
  for (;;) {
    const std::uint64_t r = tap.readIndex.load(std::memory_order_relaxed);
    const std::uint64_t w = tap.writeIndex.load(std::memory_order_acquire);
    if (w - r < n) return;
    auto buffer = makeInternalBuffer(tap.format, n);
    if (!buffer) return;
    float* const* planes = buffer->floatChannelData();
    for (std::uint32_t i = 0; i < n; ++i) {
      // The indices keep growing and are wrapped by the mask, which needs a capacity that is a
      // power of two. With capacity 4096, index 4100 is slot 4. Each channel has its own run of
      // `capacity` samples.
      const std::size_t slot = static_cast<std::size_t>((r + i) & (tap.capacity - 1));
      for (std::uint32_t c = 0; c < channels; ++c) planes[c][i] = tap.samples[static_cast<std::size_t>(c) * tap.capacity + slot];
    }
    buffer->setFrameLength(n);
    const std::size_t first = static_cast<std::size_t>(r & (tap.capacity - 1));
    const AVAudioTime when = AVAudioTime::withHostTimeAndSampleTime(
        AudioConvertNanosToHostTime(tap.hostNs[first]), static_cast<std::int64_t>(tap.sampleTime[first]), tap.format.sampleRate());
    // Done only after the samples and the time stamps are copied, since this tells the writer that
    // the slots may be overwritten.
    tap.readIndex.store(r + n, std::memory_order_release);
    {
      // Checking removed and setting delivering under one lock means that a removal either
      // prevents the block from running or can see that it is running. The lock is released before
      // the block is called.
      std::lock_guard lock(tap.mutex);
      if (tap.removed) return;
      tap.delivering = true;
      tap.deliverer = std::this_thread::get_id();
    }
    tap.block(buffer, when);
    std::lock_guard lock(tap.mutex);
    tap.delivering = false;
    // Wakes whoever waits on the tap for the running delivery to finish.
    tap.idle.notify_all();
  }
}

// Turns the current nodes and connections into a new plan; the caller holds the graph lock and
// takes ownership of the raw pointer.
RenderPlan* EngineState::buildPlanLocked() {
  auto plan = std::make_unique<RenderPlan>();
  // The plan refers to mixer cores by plain pointer, so it holds the nodes themselves to keep
  // those cores alive for as long as it is in use.
  plan->nodes = nodes;
  // Reuses the link of the latest plan when both ends, the format and the rate are the same, so an
  // edit elsewhere in the graph does not restart its stream. Otherwise it makes a new link.
  auto link = [&](const Connection& c, double rate) {
    const NodeCore* from = &c.from->core();
    const NodeCore* to = &c.to->core();
    if (latestPlan) {
      if (latestPlan->output && latestPlan->output->matches(from, to, c.format, rate)) return latestPlan->output;
      for (const auto& m : latestPlan->mixers)
        for (const auto& l : m.inputs)
          if (l->matches(from, to, c.format, rate)) return l;
    }
    // The pointer addresses the core but shares ownership of the node, so the link keeps its
    // source alive.
    return std::make_shared<InputLink>(std::shared_ptr<NodeCore>(c.from, &c.from->core()), to, c.format, rate);
  };
  for (const auto& node : nodes)
    if (node->core().kind == NodeCore::Kind::mixer) {
      auto& core = static_cast<MixerCore&>(node->core());
      plan->mixers.push_back(RenderPlan::Mixer{&core, {}, core.tap});
    }
  for (const Connection& c : connections) {
    NodeCore& to = c.to->core();
    if (to.kind == NodeCore::Kind::output) {
      // Input to the output node is rendered at the device's rate: a 44100 Hz connection on a
      // 48000 Hz device gets a 48000 Hz link. Before the first start the rate is still unknown and
      // the connection's own is used.
      plan->output = link(c, deviceRate > 0 ? deviceRate : c.format.sampleRate());
    } else if (to.kind == NodeCore::Kind::mixer) {
      // A mixer's inputs are brought to its output rate, or to 44100 Hz while it has no output
      // format.
      const double rate = to.outputFormat ? to.outputFormat->sampleRate() : 44100.0;
      for (auto& m : plan->mixers)
        if (m.core == &to) m.inputs.push_back(link(c, rate));
    }
  }
  return plan.release();
}

void EngineState::publishPlanLocked() {
  // Built before the exchange below frees the waiting plan, because that plan may be latestPlan,
  // whose links are looked up here.
  RenderPlan* plan = buildPlanLocked();
  latestPlan = plan;
  // A plan the IO thread never took is ours to free; one it took, it retires itself.
  delete pendingPlan.exchange(plan, std::memory_order_acq_rel);
  updateLatenciesLocked();
}

// Gives each node that leads to the output the device latency, and 0 to the others or when the
// engine is stopped. The caller holds the graph lock.
void EngineState::updateLatenciesLocked() {
  const double seconds = running.load(std::memory_order_relaxed) ? outputLatency : 0.0;
  const NodeCore* out = &output->core();
  for (const auto& node : nodes) {
    // On the output path when its chain of output connections reaches the output node.
    bool onPath = false;
    const NodeCore* n = &node->core();
    // The hop limit ends the walk when connections form a loop that never reaches the output.
    for (std::size_t hops = 0; n && hops <= nodes.size(); ++hops, n = n->target)
      if (n == out) {
        onPath = true;
        break;
      }
    node->core().presentationLatency.store(onPath ? seconds : 0.0, std::memory_order_relaxed);
  }
}

// Copies the node list so that each player's stop() runs without the graph lock while the nodes
// stay alive.
void EngineState::stopPlayers() {
  std::vector<std::shared_ptr<AVAudioNode>> all;
  {
    std::lock_guard lock(graph);
    all = nodes;
  }
  for (auto& node : all)
    if (node->core().kind == NodeCore::Kind::player) static_cast<AVAudioPlayerNode&>(*node).stop();
}

// The caller holds the lifecycle lock. The device and its rate are checked before any state
// changes; then the plan is made current, the IO procedure is started and the listeners are added
// last. Starting a running engine succeeds without doing anything.
bool EngineState::startLocked(Error* error) {
  if (running.load(std::memory_order_relaxed)) return true;
  OSStatus status = 0;
  if (takeEngineStartFault(&status)) return fail(error, Error::osStatus(status));
  auto& out = static_cast<OutputCore&>(output->core());
  // Kept apart from the resolved device because it decides below whether changes of the system
  // default matter.
  const AudioObjectID explicitDevice = out.device.load(std::memory_order_relaxed);
  const AudioObjectID dev = explicitDevice ? explicitDevice : defaultOutputDevice();
  if (dev == 0) return fail(error, Error::osStatus(kAudioHardwareBadDeviceError));
  double rate = 0;
  status = readProperty(dev, kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal, &rate);
  if (status != 0) return fail(error, Error::osStatus(status));
  // The rate is divided by below and sets the output link's rate, so zero, negative and non-finite
  // values are refused here.
  if (!std::isfinite(rate) || rate <= 0) return fail(error, Error::osStatus(kAudio_ParamError));
  // From rendering to output: one buffer, the safety offset and the device's latency. A property
  // the device cannot give counts as 0.
  std::uint32_t latency = 0, safety = 0, buffer = 0;
  if (readProperty(dev, kAudioDevicePropertyLatency, kAudioObjectPropertyScopeOutput, &latency) != 0) latency = 0;
  if (readProperty(dev, kAudioDevicePropertySafetyOffset, kAudioObjectPropertyScopeOutput, &safety) != 0) safety = 0;
  if (readProperty(dev, kAudioDevicePropertyBufferFrameSize, kAudioObjectPropertyScopeGlobal, &buffer) != 0) buffer = 0;
  {
    std::lock_guard lock(graph);
    device = dev;
    deviceRate = rate;
    // Converting to double first avoids integer wrap and division: 100 + 50 + 480 frames at 48000
    // Hz are 0.013125 seconds.
    outputLatency = (static_cast<double>(latency) + safety + buffer) / rate;
    renderedFrames = 0;
    // The IO procedure does not exist yet: the new plan becomes current directly.
    RenderPlan* plan = buildPlanLocked();
    // Freed only after the new plan is built, since the build may have reused links from this one.
    delete pendingPlan.exchange(nullptr, std::memory_order_acq_rel);
    if (currentPlan != plan) delete currentPlan;
    currentPlan = plan;
    latestPlan = plan;
    // Links taken over from the previous plan still carry state from the last run, which must not
    // leak into this one.
    if (plan->output) plan->output->reset();
    for (const auto& m : plan->mixers)
      for (const auto& l : m.inputs) l->reset();
    for (auto& node : nodes) node->core().resetRender();
  }
  // Comes before the IO procedure, so the thread is there by the time rendering retires its first
  // buffer or plan.
  ensureCallbackThread();
  AudioDeviceIOProcID id = nullptr;
  // The procedure gets a plain pointer to this state, so it has to be destroyed before the state
  // goes; stopLocked and the failure path below do that.
  status = AudioDeviceCreateIOProcID(dev, &EngineState::ioProc, this, &id);
  if (status != 0) return fail(error, Error::osStatus(status));
  if (!id) return fail(error, Error::osStatus(kAudioHardwareUnspecifiedError));
  status = AudioDeviceStart(dev, id);
  if (status != 0) {
    AudioDeviceDestroyIOProcID(dev, id);
    return fail(error, Error::osStatus(status));
  }
  proc = id;
  // Must precede updateLatenciesLocked, which publishes 0 while running is false.
  running.store(true, std::memory_order_release);
  {
    std::lock_guard lock(graph);
    updateLatenciesLocked();
  }

  // Configuration changes of the device (and of the default device when following it).
  std::weak_ptr<EngineState> weak = weak_from_this();
  auto block = makePropertyListenerBlock([weak](std::uint32_t, const AudioObjectPropertyAddress*) {
    if (auto self = weak.lock()) self->onConfigurationChange();
  });
  std::vector<std::pair<AudioObjectID, AudioObjectPropertyAddress>> watch = {
      {dev, {kAudioDevicePropertyDeviceIsAlive, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain}},
      {dev, {kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain}},
      {dev, {kAudioDevicePropertyBufferFrameSize, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain}},
      {dev, {kAudioDevicePropertyStreamConfiguration, kAudioObjectPropertyScopeOutput, kAudioObjectPropertyElementMain}},
  };
  // With an explicitly chosen device, a new system default does not affect the engine.
  if (!explicitDevice)
    watch.push_back({kAudioObjectSystemObject,
                     {kAudioHardwarePropertyDefaultOutputDevice, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain}});
  for (auto& [object, address] : watch) {
    // Properties the device lacks are skipped, and a failed registration does not fail the start.
    // Only listeners that were really added are recorded, so stopLocked removes exactly those.
    if (!AudioObjectHasProperty(object, &address)) continue;
    if (AudioObjectAddPropertyListenerBlock(object, &address, configQueue.get(), block) == 0)
      listeners.push_back(ListenerRegistration{object, address, block});
  }
  return true;
}

// Undoes startLocked under the same lifecycle lock; stopping a stopped engine does nothing.
void EngineState::stopLocked() {
  if (!running.load(std::memory_order_relaxed)) return;
  running.store(false, std::memory_order_release);
  for (auto& l : listeners) AudioObjectRemovePropertyListenerBlock(l.object, &l.address, configQueue.get(), l.block);
  listeners.clear();
  // Both wait for a render in flight, so nothing renders once they return.
  AudioDeviceStop(device, proc);
  AudioDeviceDestroyIOProcID(device, proc);
  proc = nullptr;
  {
    std::lock_guard lock(graph);
    updateLatenciesLocked();
  }
  // Called without the graph lock held, because stopPlayers takes it.
  stopPlayers();
}

void EngineState::onConfigurationChange() {
  // A start or stop in progress decides for itself; waiting for it here could deadlock, since it
  // waits for this very listener to return.
  std::unique_lock lock(lifecycle, std::try_to_lock);
  // One device event can change several properties. The first notification stops the engine, and
  // later ones find it not running and post nothing.
  if (!lock || !running.load(std::memory_order_relaxed)) return;
  stopLocked();
  // Released before posting, so an observer that calls start() or stop() does not run into a lock
  // held by this function.
  lock.unlock();
  foundation::NotificationCenter::defaultCenter().post(
      foundation::Notification{kAVAudioEngineConfigurationChange, owner, {}});
}

// `client` is the state pointer given to AudioDeviceCreateIOProcID.
OSStatus EngineState::ioProc(AudioObjectID, const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp*,
                             AudioBufferList* out, const AudioTimeStamp* outTime, void* client) {
  static_cast<EngineState*>(client)->render(out, outTime);
  return 0;
}

// Renders one device cycle into the first buffer, as interleaved 32-bit float. It runs on the IO
// thread, so plans arrive by atomic exchange and memory to be freed is handed to the callback
// thread.
void EngineState::render(AudioBufferList* out, const AudioTimeStamp* outTime) {
  if (!out || out->mNumberBuffers == 0 || !out->mBuffers[0].mData || !outTime) return;
  const std::uint32_t channels = out->mBuffers[0].mNumberChannels;
  if (channels == 0) return;
  // Four bytes per sample: 4096 bytes of stereo are 4096 / 8 = 512 frames. The cap matches the
  // size of the preallocated planes.
  const std::uint32_t n = std::min(out->mBuffers[0].mDataByteSize / (4 * channels), kMaxRenderFrames);
  // A new plan is taken only at the start of a cycle, so the whole cycle sees one consistent
  // graph.
  if (RenderPlan* next = pendingPlan.exchange(nullptr, std::memory_order_acq_rel)) {
    if (currentPlan) {
      retiredPlans.push(currentPlan);
      cycleWork = true;
    }
    currentPlan = next;
  }
  // deviceRate is read without a lock because startLocked writes it before the IO procedure
  // exists.
  const RenderTime t{renderedFrames, AudioConvertHostTimeToNanos(outTime->mHostTime), deviceRate};
  if (currentPlan && currentPlan->output) {
    InputLink& input = *currentPlan->output;
    input.render(*this, *currentPlan, n, t, outputPlanes.data());
    // Map the input's channels onto the device's, then interleave.
    const std::uint32_t mapped = std::min(channels, kMaxRenderChannels);
    mapChannels(outputPlanes.data(), input.channels(), devicePlanes.data(), mapped, n, 0, false);
    auto* samples = static_cast<float*>(out->mBuffers[0].mData);
    // Steps by the device's channel count even when fewer channels are mapped, so frames stay
    // aligned.
    for (std::uint32_t i = 0; i < n; ++i)
      for (std::uint32_t c = 0; c < mapped; ++c) samples[i * channels + c] = devicePlanes.channel(c)[i];
  }
  // Advances even when nothing is connected to the output, which keeps the render time moving with
  // the device.
  renderedFrames += n;
  // Called once at the end, so everything retired in this cycle shares one wake-up.
  signalCallbacks();
}

}  // namespace detail

// --- nodes ---

AVAudioNode::AVAudioNode(std::shared_ptr<detail::NodeCore> core) : core_(std::move(core)) {}

AVAudioNode::~AVAudioNode() = default;

// connect changes the format under the graph lock, so an attached node reads it under that lock;
// an unattached node has no engine whose lock could be taken.
std::optional<AVAudioFormat> AVAudioNode::outputFormat(std::uint32_t bus) const {
  if (bus != 0) return std::nullopt;
  detail::EngineState* e = core_->engine.load(std::memory_order_acquire);
  if (!e) return core_->outputFormat;
  std::lock_guard lock(e->graph);
  return core_->outputFormat;
}

// The bus is the position among the connections into this node, in the order they were made.
// Removing the first of two makes the second bus 0, and reconnecting a source moves it to the end.
std::optional<AVAudioFormat> AVAudioNode::inputFormat(std::uint32_t bus) const {
  detail::EngineState* e = core_->engine.load(std::memory_order_acquire);
  if (!e) return std::nullopt;
  std::lock_guard lock(e->graph);
  std::uint32_t index = 0;
  for (const auto& c : e->connections)
    if (&c.to->core() == core_.get() && index++ == bus) return c.format;
  return std::nullopt;
}

double AVAudioNode::outputPresentationLatency() const { return core_->presentationLatency.load(std::memory_order_relaxed); }

AVAudioEngine* AVAudioNode::engine() const {
  detail::EngineState* e = core_->engine.load(std::memory_order_acquire);
  return e ? e->owner : nullptr;
}

AVAudioOutputNode::AVAudioOutputNode() : AVAudioNode(std::make_shared<detail::OutputCore>()) {
  unit_ = std::make_unique<detail::OutputUnit>(std::static_pointer_cast<detail::OutputCore>(core_));
}

AUAudioUnit& AVAudioOutputNode::auAudioUnit() { return *unit_; }

// Reports the format of the device, not of a connection: 0 channels at 0 Hz without a device, and
// 0 Hz when the rate cannot be read.
std::optional<AVAudioFormat> AVAudioOutputNode::inputFormat(std::uint32_t bus) const {
  if (bus != 0) return std::nullopt;
  const AudioObjectID device = unit_->deviceID();
  if (device == 0) return AVAudioFormat::hardware(0, 0);
  double rate = 0;
  if (readProperty(device, kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal, &rate) != 0) rate = 0;
  return AVAudioFormat::hardware(rate, outputChannels(device));
}

// --- the engine ---

AVAudioEngine::AVAudioEngine(dispatch::TimeSource& time) : state_(std::make_shared<detail::EngineState>(time)) {
  state_->enrollment = time.enroll(*state_, dispatch::Rank::executor);
  state_->owner = this;
  std::shared_ptr<AVAudioOutputNode> output(new AVAudioOutputNode());
  output->core_->node = output.get();
  state_->output = output;
  attach(output);
}

// Tears down in order: rendering and listeners first, then the configuration queue, the graph and
// finally the callback thread.
AVAudioEngine::~AVAudioEngine() {
  stop();
  // Joins the configuration queue, so a change notification in flight has been posted.
  state_->configQueue.reset();
  {
    std::lock_guard lock(state_->graph);
    // Nodes are shared and may outlive the engine; clearing the pointer makes them behave as
    // unattached.
    for (auto& node : state_->nodes) node->core().engine.store(nullptr, std::memory_order_release);
    state_->connections.clear();
    state_->nodes.clear();
  }
  state_->exiting.store(true, std::memory_order_release);
  // Changes the value the thread waits on, so the exit request is noticed even if it arrives just
  // before the thread begins to wait.
  state_->wake.fetch_add(1, std::memory_order_release);
  state_->wake.notify_all();
  if (state_->callbackThread.joinable()) {
    if (state_->callbackThread.get_id() == std::this_thread::get_id()) {
      // Destroyed by a completion or tap block: the thread holds the state and ends after it.
      state_->callbackThread.detach();
    } else {
      state_->callbackThread.join();
    }
  }
  state_->enrollment.reset();
  state_->owner = nullptr;
}

// Publishes no plan, because a node without connections adds nothing to the output; connect does
// that.
void AVAudioEngine::attach(const std::shared_ptr<AVAudioNode>& node) {
  if (!node) return;
  std::lock_guard lock(state_->graph);
  detail::EngineState* current = node->core().engine.load(std::memory_order_relaxed);
  if (current) return;  // attached here or to another engine
  node->core().engine.store(state_.get(), std::memory_order_release);
  state_->nodes.push_back(node);
}

// The output node cannot be detached. A plan still in use holds the removed node, so it stays
// alive until the IO thread has moved on and the old plan is freed.
void AVAudioEngine::detach(const std::shared_ptr<AVAudioNode>& node) {
  if (!node || node == state_->output) return;
  std::lock_guard lock(state_->graph);
  if (node->core().engine.load(std::memory_order_relaxed) != state_.get()) return;
  auto& cs = state_->connections;
  cs.erase(std::remove_if(cs.begin(), cs.end(), [&](const auto& c) { return c.from == node || c.to == node; }), cs.end());
  // Targets are plain pointers followed by updateLatenciesLocked, so none may be left pointing at
  // a node that could now be freed.
  for (auto& other : state_->nodes)
    if (other->core().target == &node->core()) other->core().target = nullptr;
  node->core().target = nullptr;
  node->core().engine.store(nullptr, std::memory_order_release);
  node->core().presentationLatency.store(0.0, std::memory_order_relaxed);
  state_->nodes.erase(std::remove(state_->nodes.begin(), state_->nodes.end(), node), state_->nodes.end());
  state_->publishPlanLocked();
}

bool AVAudioEngine::connect(const std::shared_ptr<AVAudioNode>& from, const std::shared_ptr<AVAudioNode>& to,
                            std::optional<AVAudioFormat> format) {
  if (!from || !to || from == to) return false;
  std::lock_guard lock(state_->graph);
  if (from->core().engine.load(std::memory_order_relaxed) != state_.get() ||
      to->core().engine.load(std::memory_order_relaxed) != state_.get())
    return false;
  // The output node has no output to connect from, and a player takes no input.
  if (from->core().kind == detail::NodeCore::Kind::output || to->core().kind == detail::NodeCore::Kind::player) return false;
  // Without a given format the source keeps the one from its last connection, and failing that
  // gets 44100 Hz stereo.
  if (!format) format = from->core().outputFormat;
  if (!format) format = AVAudioFormat::standard(44100, 2);
  // Written as a negated comparison so that a NaN rate is refused too.
  if (format->channelCount() == 0 || format->channelCount() > detail::kMaxRenderChannels || !(format->sampleRate() > 0)) return false;
  auto& cs = state_->connections;
  cs.erase(std::remove_if(cs.begin(), cs.end(),
                          [&](const auto& c) {
                            // A node has one outgoing connection, so connecting it again moves it.
                            // A mixer keeps its other inputs: two players can feed it side by
                            // side.
                            return c.from == from || (to->core().kind == detail::NodeCore::Kind::output && c.to == to);
                          }),
           cs.end());
  cs.push_back(detail::Connection{from, to, *format});
  for (auto& other : state_->nodes)  // the output node takes one input: a replaced one is cut off
    if (to->core().kind == detail::NodeCore::Kind::output && other != from && other->core().target == &to->core())
      other->core().target = nullptr;
  from->core().outputFormat = format;
  from->core().target = &to->core();
  if (from->core().kind == detail::NodeCore::Kind::player) {
    auto& p = static_cast<detail::PlayerCore&>(from->core());
    // Taken inside the graph lock, here and in disconnectNodeOutput; code taking the two in the
    // opposite order could deadlock.
    std::lock_guard playerLock(p.control);
    p.format = format;
  }
  state_->publishPlanLocked();
  return true;
}

// The node stays attached but forgets its format, so a later connect without one falls back to
// 44100 Hz stereo.
void AVAudioEngine::disconnectNodeOutput(const std::shared_ptr<AVAudioNode>& node) {
  if (!node) return;
  std::lock_guard lock(state_->graph);
  auto& cs = state_->connections;
  cs.erase(std::remove_if(cs.begin(), cs.end(), [&](const auto& c) { return c.from == node; }), cs.end());
  node->core().outputFormat.reset();
  node->core().target = nullptr;
  if (node->core().kind == detail::NodeCore::Kind::player) {
    auto& p = static_cast<detail::PlayerCore&>(node->core());
    std::lock_guard playerLock(p.control);
    p.format.reset();
  }
  state_->publishPlanLocked();
}

std::shared_ptr<AVAudioOutputNode> AVAudioEngine::outputNode() { return state_->output; }

// Creates the mixer on first use and connects it to the output. It has its own mutex because
// attach and connect take the graph lock themselves.
std::shared_ptr<AVAudioMixerNode> AVAudioEngine::mainMixerNode() {
  std::lock_guard lock(state_->mainMixerMutex);
  if (state_->mainMixer) return state_->mainMixer;
  auto mixer = AVAudioMixerNode::make();
  attach(mixer);
  auto hw = state_->output->inputFormat(0);
  std::optional<AVAudioFormat> format;
  if (hw && hw->channelCount() > 0 && hw->sampleRate() > 0) format = AVAudioFormat::standard(hw->sampleRate(), std::min(hw->channelCount(), detail::kMaxRenderChannels));
  // A 48000 Hz device without output channels gives 48000 Hz stereo, and no device at all gives
  // 44100 Hz stereo.
  if (!format) format = AVAudioFormat::standard(hw && hw->sampleRate() > 0 ? hw->sampleRate() : 44100, 2);
  connect(mixer, state_->output, format);
  state_->mainMixer = mixer;
  return mixer;
}

// Nothing to do ahead of time: startLocked reads the device and builds the plan itself.
void AVAudioEngine::prepare() {}

bool AVAudioEngine::start(Error* error) {
  std::lock_guard lock(state_->lifecycle);
  return state_->startLocked(error);
}

void AVAudioEngine::stop() {
  std::lock_guard lock(state_->lifecycle);
  state_->stopLocked();
}

void AVAudioEngine::reset() {
  std::lock_guard lock(state_->lifecycle);
  state_->stopLocked();
  // stopLocked returns early when the engine is not running, so the players are stopped here as
  // well.
  state_->stopPlayers();
  // Locked only now, since stopLocked and stopPlayers take the graph lock themselves.
  std::lock_guard graph(state_->graph);
  for (auto& node : state_->nodes) node->core().resetRender();
}

bool AVAudioEngine::isRunning() const { return state_->running.load(std::memory_order_acquire); }

}  // namespace av
