// Connection, objects, properties, listeners and IO procedures. Taps and aggregates: taps.cpp.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>

#include "impl.h"

namespace pulseaudio_backend {

using namespace ca;
using namespace detail;

namespace {

template <class T>
OSStatus writeValue(std::uint32_t* ioSize, void* out, const T& value) {
  if (*ioSize < sizeof(T)) return kAudioHardwareBadPropertySizeError;
  std::memcpy(out, &value, sizeof(T));
  *ioSize = sizeof(T);
  return kAudioHardwareNoError;
}

OSStatus writeString(std::uint32_t* ioSize, void* out, const std::string& value) {
  if (*ioSize < sizeof(StringRef)) return kAudioHardwareBadPropertySizeError;
  *static_cast<StringRef*>(out) = StringRef(value);
  *ioSize = sizeof(StringRef);
  return kAudioHardwareNoError;
}

AudioBufferList streamConfiguration(std::uint32_t channels) {
  AudioBufferList list{};
  if (channels > 0) {
    list.mNumberBuffers = 1;
    list.mBuffers[0].mNumberChannels = channels;
  }
  return list;
}

std::uint32_t usToFrames(std::uint64_t us, std::uint32_t rate) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(us * rate / 1'000'000, UINT32_MAX));
}

bool isDeviceGlobal(AudioObjectPropertySelector sel) {
  return sel == kAudioDevicePropertyDeviceIsAlive || sel == kAudioDevicePropertyNominalSampleRate ||
         sel == kAudioDevicePropertyDeviceUID || sel == kAudioObjectPropertyName ||
         sel == kAudioDevicePropertyBufferFrameSize;
}

bool isDeviceScoped(AudioObjectPropertySelector sel) {
  return sel == kAudioDevicePropertyLatency || sel == kAudioDevicePropertySafetyOffset ||
         sel == kAudioDevicePropertyStreamConfiguration;
}

// Answers of the server's info requests, on the loop thread.
void onSinkInfo(pa_context*, const pa_sink_info* info, int eol, void* self) {
  if (eol == 0 && info) static_cast<Backend::Impl*>(self)->updateSink(toSinkInfo(*info));
}
void onNewInputInfo(pa_context*, const pa_sink_input_info* info, int eol, void* self) {
  if (eol == 0 && info) static_cast<Backend::Impl*>(self)->updateInput(toSinkInputInfo(*info), true);
}
void onChangedInputInfo(pa_context*, const pa_sink_input_info* info, int eol, void* self) {
  if (eol == 0 && info) static_cast<Backend::Impl*>(self)->updateInput(toSinkInputInfo(*info), false);
}
void onSourceOutputInfo(pa_context*, const pa_source_output_info* info, int eol, void* self) {
  if (eol == 0 && info) static_cast<Backend::Impl*>(self)->updateRecorder(toSourceOutputInfo(*info));
}
void onServerInfo(pa_context*, const pa_server_info* info, void* self) {
  if (info) static_cast<Backend::Impl*>(self)->updateDefaultSink(info->default_sink_name ? info->default_sink_name : "");
}

void release(pa_operation* op) {
  if (op) pa_operation_unref(op);
}

// How long a read of the default output waits for the server to name a new default once the
// one it named is gone. PulseAudio names it as it removes the sink; PipeWire's session manager
// names it a moment later (milliseconds).
constexpr std::chrono::milliseconds kDefaultSinkGrace{2000};

// PipeWire's clock settings: read again when the last reading is older than this (a device's
// description reads three properties that follow them), waiting at most so long for PipeWire.
constexpr std::chrono::seconds kClockFreshFor{1};
constexpr std::chrono::milliseconds kClockReadTimeout{500};

}  // namespace

// --- the state ---

Backend::Impl::~Impl() {
  if (client) {
    {
      Locked lock(*client);
      for (auto& [device, list] : procs)
        for (auto& [id, p] : list) p.stream.reset();
      procs.clear();
      // Without a server (or with one that refuses), what is left stays with the guard, which
      // puts it back once the server answers.
      for (auto& [id, tap] : taps) {
        if (!tap.muting || !alive) continue;
        if (!tap.stale)
          releaseCaptureSink(tap);
        else if (settleLostTap(tap) && guard)
          guard->released(tap.sinkName);
      }
      taps.clear();
      for (auto& tap : std::exchange(unsettled, {}))
        if (alive && settleLostTap(tap) && guard) guard->released(tap.sinkName);
    }
    // Joins the loop thread before the pointer is cleared: an event dispatched in between would
    // find no client.
    client->close();
    client.reset();
  }
  guard.reset();  // EOF: the guard undoes whatever was not released, then exits
}

const Backend::Impl::Sink* Backend::Impl::sinkByObject(AudioObjectID id) const {
  for (const auto& [index, s] : sinks)
    if (s.id == id) return &s;
  return nullptr;
}

const Backend::Impl::Sink* Backend::Impl::sinkByName(const std::string& name) const {
  for (const auto& [index, s] : sinks)
    if (s.info.name == name) return &s;
  return nullptr;
}

const Backend::Impl::Sink* Backend::Impl::defaultSink() const { return sinkByName(defaultSinkName); }

const Backend::Impl::Sink* Backend::Impl::awaitDefaultSink() {
  if (const Sink* sink = defaultSink(); sink || !alive || client->inLoopThread()) return sink;
  // With no output left there is nothing to name.
  if (std::all_of(sinks.begin(), sinks.end(), [](const auto& s) { return isCaptureSink(s.second.info.name); })) return nullptr;
  // Asked afresh as well: the server may have named it before our last answer came.
  release(pa_context_get_server_info(client->context(), onServerInfo, this));
  client->waitUntil([this] { return !alive || defaultSink() != nullptr; }, kDefaultSinkGrace);
  return defaultSink();
}

const Backend::Impl::Tap* Backend::Impl::tapByUID(const std::string& uid) const {
  for (const auto& [id, t] : taps)
    if (t.uid == uid) return &t;
  return nullptr;
}

bool Backend::Impl::isCaptureSinkIndex(std::uint32_t sink) const {
  auto it = sinks.find(sink);
  return it != sinks.end() && isCaptureSink(it->second.info.name);
}

bool Backend::Impl::objectExists(AudioObjectID id) const {
  return id == kAudioObjectSystemObject || sinkByObject(id) || taps.count(id) || aggregates.count(id);
}

AudioObjectID Backend::Impl::processObject(std::int32_t pid) {
  if (pid <= 0) return 0;
  if (auto it = processes.find(pid); it != processes.end()) return it->second;
  for (const auto& [index, in] : inputs)
    if (in.info.pid == pid) return processes[pid] = nextObject++;
  return 0;
}

std::uint32_t Backend::Impl::periodFrames(std::uint32_t rate) { return std::max<std::uint32_t>(rate / 100, 1); }

std::uint32_t Backend::Impl::cycleFrames(std::uint32_t rate) {
  const std::uint32_t period = periodFrames(rate);
  std::optional<ClockSettings> settings;
  if (onPipeWire) {
    std::lock_guard hold(clockLock);
    settings = clockSettings;
  }
  if (!settings || settings->rate == 0) return period;
  // Forced, the graph runs at that cycle; else at the shortest its streams ask for (ours ask for
  // one period), never below the minimum nor above the maximum.
  std::uint64_t quantum = settings->forceQuantum;
  if (quantum == 0) {
    quantum = settings->minQuantum;
    if (settings->maxQuantum != 0) quantum = std::min<std::uint64_t>(quantum, settings->maxQuantum);
  }
  // The settings count frames at the graph's rate; the same time at the stream's.
  const std::uint64_t frames = (quantum * rate + settings->rate - 1) / settings->rate;
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(frames, period, kMaxIOFrames));
}

std::uint32_t Backend::Impl::queuedBeyondCycle(std::uint32_t rate) {
  const std::uint32_t cycle = cycleFrames(rate);
  return playbackTargetFrames(periodFrames(rate), cycle) - cycle;
}

void Backend::Impl::refreshClock() {
  if (!onPipeWire) return;
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard hold(clockLock);
    if (clockReadAt && now - *clockReadAt < kClockFreshFor) return;
  }
  auto read = readClockSettings(kClockReadTimeout);
  std::lock_guard hold(clockLock);
  clockSettings = read;
  clockReadAt = now;
}

// --- server events (loop thread, lock held) ---

void Backend::Impl::onContextState(pa_context_state_t state) {
  if (PA_CONTEXT_IS_GOOD(state) || !alive) return;
  alive = false;
  lostCause = std::string("the sound server is gone: ") + pa_strerror(pa_context_errno(client->context()));
  for (auto& [id, tap] : taps) tap.stale = true;
  // Capture learns of it through its IO procedure; the route through its listeners.
  for (auto& [device, list] : procs)
    for (auto& [id, p] : list)
      if (p.stream) p.stream->deliverFailure();
  for (const auto& [index, s] : sinks) listeners.notify(s.id, kAudioDevicePropertyDeviceIsAlive, kAudioObjectPropertyScopeGlobal);
  listeners.notify(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice, kAudioObjectPropertyScopeGlobal);
}

void Backend::Impl::onEvent(pa_subscription_event_type_t type, std::uint32_t index) {
  if (!alive) return;
  const unsigned facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
  const unsigned kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
  pa_context* c = client->context();
  switch (facility) {
    case PA_SUBSCRIPTION_EVENT_SINK:
      if (kind == PA_SUBSCRIPTION_EVENT_REMOVE)
        removeSink(index);
      else
        release(pa_context_get_sink_info_by_index(c, index, onSinkInfo, this));
      break;
    case PA_SUBSCRIPTION_EVENT_SINK_INPUT:
      if (kind == PA_SUBSCRIPTION_EVENT_REMOVE)
        removeInput(index);
      else
        release(pa_context_get_sink_input_info(c, index, kind == PA_SUBSCRIPTION_EVENT_NEW ? onNewInputInfo : onChangedInputInfo, this));
      break;
    case PA_SUBSCRIPTION_EVENT_SOURCE_OUTPUT:
      if (kind == PA_SUBSCRIPTION_EVENT_REMOVE)
        recorders.erase(index);
      else
        release(pa_context_get_source_output_info(c, index, onSourceOutputInfo, this));
      break;
    case PA_SUBSCRIPTION_EVENT_SERVER:
      release(pa_context_get_server_info(c, onServerInfo, this));
      break;
    default: break;
  }
}

void Backend::Impl::updateSink(const SinkInfo& info) {
  auto it = sinks.find(info.index);
  if (it == sinks.end()) {
    sinks.emplace(info.index, Sink{nextObject++, info});
    client->signal();  // a read of the default output may be waiting for it (awaitDefaultSink)
    return;
  }
  const SinkInfo old = std::exchange(it->second.info, info);
  const AudioObjectID id = it->second.id;
  if (old.rate != info.rate) {
    listeners.notify(id, kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal);
    listeners.notify(id, kAudioDevicePropertyBufferFrameSize, kAudioObjectPropertyScopeGlobal);
  }
  if (old.channels != info.channels)
    listeners.notify(id, kAudioDevicePropertyStreamConfiguration, kAudioObjectPropertyScopeOutput);
  if (old.description != info.description) listeners.notify(id, kAudioObjectPropertyName, kAudioObjectPropertyScopeGlobal);
}

void Backend::Impl::removeSink(std::uint32_t index) {
  auto it = sinks.find(index);
  if (it == sinks.end()) return;
  const AudioObjectID id = it->second.id;
  sinks.erase(it);
  listeners.notify(id, kAudioDevicePropertyDeviceIsAlive, kAudioObjectPropertyScopeGlobal);
}

void Backend::Impl::updateDefaultSink(const std::string& name) {
  if (name == defaultSinkName) return;
  defaultSinkName = name;
  client->signal();  // a read of the default output may be waiting for it (awaitDefaultSink)
  giveBackChainStreams();
  listeners.notify(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice, kAudioObjectPropertyScopeGlobal);
}

void Backend::Impl::updateInput(const SinkInputInfo& info, bool isNew) {
  Input& in = inputs[info.index];
  const std::uint32_t was = in.lastSink;
  in.info = info;
  if (info.sink != PA_INVALID_INDEX) in.lastSink = info.sink;
  // A stream someone moved off a capture sink to another output is theirs now: it is not moved
  // back later, and its program's stream-restore entry is left as that move saved it. Not so one
  // that was not on the capture sink yet, one on no sink for a moment, or one back on the output
  // it came from: PipeWire's session manager links a new stream to the output it asked for a
  // moment after it appears, even after our move, then obeys the move. Nor one the server moved
  // off a capture sink someone else removed (its removal comes first): it goes back as the others.
  for (auto& [id, tap] : taps) {
    if (tap.stale || was != tap.sinkIndex || info.sink == PA_INVALID_INDEX || info.sink == tap.sinkIndex) continue;
    if (!sinks.count(tap.sinkIndex)) continue;
    auto origin = tap.origins.find(info.index);
    if (origin == tap.origins.end()) continue;
    const auto to = sinks.find(info.sink);
    const std::string dest = to == sinks.end() ? std::string() : to->second.info.name;
    if (!dest.empty() && (dest == origin->second || (origin->second.empty() && dest == defaultSinkName))) continue;
    tap.origins.erase(origin);
    tap.programs.erase(info.index);
    if (guard) guard->movedBack(tap.sinkName, info.index);
    if (!info.restoreKey.empty() && !dest.empty()) keepChosenEntry(tap, info.restoreKey, dest);
  }
  if (!isNew) return;
  if (Tap* tap = currentMutingTap(); tap && tapHears(*tap, info)) capture(*tap, info, false);
}

void Backend::Impl::updateRecorder(const SourceOutputInfo& info) {
  if (client->isOwnClient(info.client)) return;  // ours
  recorders[info.index] = info;
}

void Backend::Impl::removeInput(std::uint32_t index) {
  inputs.erase(index);
  for (auto& [id, tap] : taps) {
    if (tap.stale) continue;
    tap.programs.erase(index);
    if (tap.origins.erase(index) && guard) guard->movedBack(tap.sinkName, index);
  }
}

// --- the connection ---

bool Backend::Impl::establish(std::string* why) {
  std::string ignored;
  if (!why) why = &ignored;
  if (alive) return true;
  if (connecting || client->inLoopThread()) {
    *why = lostCause;
    return false;
  }
  connecting = true;
  // Whatever ran on the lost connection is dead: its streams go before a new one exists, and so
  // do its sinks (a removed sink has fired its 'livn' already) and streams.
  for (auto& [device, list] : procs)
    for (auto& [id, p] : list) p.stream.reset();
  for (auto& [id, tap] : taps) tap.pacer.reset();
  sinks.clear();
  inputs.clear();
  recorders.clear();
  defaultSinkName.clear();
  std::string error;
  bool ok = client->reconnect(&error);
  serverAbsent = !ok && client->error() == PA_ERR_CONNECTIONREFUSED;
  if (ok) {
    // Up from here, so that events arriving while the server is listed are not lost.
    alive = true;
    const auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SINK_INPUT |
                                                          PA_SUBSCRIPTION_MASK_SOURCE_OUTPUT | PA_SUBSCRIPTION_MASK_SERVER);
    ok = client->subscribe(mask);
    if (!ok) error = std::string("the sound server refused event subscription: ") + pa_strerror(client->error());
  }
  if (ok) {
    auto name = client->serverName();
    if (name) onPipeWire = name->find("PipeWire") != std::string::npos;
    sweptAtConnect = sweepLeftovers(*client, owner);
    auto listed = client->sinks();
    auto defaultName = client->defaultSinkName();
    auto streams = client->sinkInputs();
    ok = listed && defaultName && streams && name;
    if (!ok) {
      error = std::string("cannot read the sound server's devices: ") + pa_strerror(client->error());
    } else {
      for (const auto& info : *listed) updateSink(info);
      for (const auto& info : *streams) inputs[info.index] = Input{info, info.sink};
      defaultSinkName = *defaultName;
      std::lock_guard hold(clockLock);
      clockReadAt.reset();  // another server, perhaps: read afresh
    }
  }
  connecting = false;
  if (!ok) {
    alive = false;
    // A connection that was lost keeps its loss as the cause; one never made says why.
    if (lostCause.empty()) lostCause = error;
    *why = error;
    return false;
  }
  lostCause.clear();
  refusal.clear();
  listeners.notify(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice, kAudioObjectPropertyScopeGlobal);
  std::vector<AudioObjectID> stale;
  for (auto& [id, tap] : taps) {
    if (!tap.stale) continue;
    if (tap.muting)
      stale.push_back(id);
    else
      tap.stale = false;  // records the default sink's monitor, whatever server that is
  }
  for (AudioObjectID id : stale) settleStaleTap(id);
  // Taps given up while no server ran (the waits below let other threads add more meanwhile).
  for (auto& tap : std::exchange(unsettled, {})) {
    if (alive && settleLostTap(tap)) {
      if (guard) guard->released(tap.sinkName);
    } else {
      unsettled.push_back(std::move(tap));
    }
  }
  return alive;
}

bool Backend::Impl::settleStaleTap(AudioObjectID id) {
  auto it = taps.find(id);
  if (it == taps.end()) return true;
  if (!settleLostTap(it->second)) return false;
  // Undone now, or what the server that held it stored put back.
  if (auto again = taps.find(id); again != taps.end()) {
    if (guard) guard->released(again->second.sinkName);
    taps.erase(again);
  }
  return true;
}

bool Backend::Impl::settleLostTap(Tap& tap) {
  if (sinkByName(tap.sinkName)) return releaseCaptureSink(tap);
  // Gone with its server, which was started again: none of its streams is left to move back, so
  // what their moves stored is put back as the moves back would have left it. (`tap` may not be
  // touched across the waits.)
  const std::string name = tap.sinkName;
  const auto stored = tap.stored;
  const auto programs = eachProgramOnce(tap.programs);
  return restoreStoredEntries(*client, name, stored) && putBackStoredTargets(config.server, programs, config.requestTimeout);
}

// --- creation ---

Backend::Backend() : impl_(std::make_unique<Impl>()) {}
Backend::~Backend() = default;

std::shared_ptr<Backend> Backend::create(const Config& config, std::string* error) {
  std::string ignored;
  if (!error) error = &ignored;
  std::shared_ptr<Backend> b(new Backend());
  Impl& s = *b->impl_;
  s.config = config;
  s.owner = currentOwner();
  s.clock = std::shared_ptr<const dispatch::Clock>(&dispatch::systemClock(), [](const dispatch::Clock*) {});
  s.client = Client::open(config.server, config.applicationName, error);
  if (!s.client) return nullptr;
  s.client->setRequestTimeout(config.requestTimeout);
  {
    Locked lock(*s.client);
    s.client->setStateHandler([&s](pa_context_state_t state) { s.onContextState(state); });
    s.client->setEventHandler([&s](pa_subscription_event_type_t t, std::uint32_t i) { s.onEvent(t, i); });
    s.clientProcess = s.nextObject++;
    s.processes[s.owner.pid] = s.clientProcess;
    std::string why;
    if (!s.establish(&why) && !config.startWithoutServer) {
      *error = why;
      return nullptr;
    }
    s.leftoversAtStart = s.sweptAtConnect;
  }
  const std::string guard = config.guardExecutable.empty() ? defaultGuardExecutable() : config.guardExecutable;
  s.guard = GuardLink::spawn(guard, config.server, config.requestTimeout, error);
  if (!s.guard) return nullptr;
  return b;
}

bool Backend::connected() const {
  Locked lock(*impl_->client);
  return impl_->alive;
}

AudioObjectID Backend::deviceForSinkName(const std::string& name) const {
  Locked lock(*impl_->client);
  const auto* sink = impl_->sinkByName(name);
  return sink ? sink->id : 0;
}

std::string Backend::captureSinkName(AudioObjectID tap) const {
  Locked lock(*impl_->client);
  auto it = impl_->taps.find(tap);
  return it == impl_->taps.end() ? std::string() : it->second.sinkName;
}

std::string Backend::failureCause() const {
  Locked lock(*impl_->client);
  return impl_->alive ? impl_->refusal : impl_->lostCause;
}

int Backend::leftoversUndoneAtStart() const { return impl_->leftoversAtStart; }

std::uint64_t Backend::playbackUnderflows(AudioObjectID device, ca::AudioDeviceIOProcID except) const {
  Impl& s = *impl_;
  std::uint64_t all = s.playbackUnderflows.load(std::memory_order_relaxed);
  if (!except) return all;
  Locked lock(*s.client);
  if (auto d = s.procs.find(device); d != s.procs.end())
    if (auto p = d->second.find(reinterpret_cast<std::uintptr_t>(except)); p != d->second.end())
      all -= std::min(all, p->second.underflows->load(std::memory_order_relaxed));
  return all;
}
std::int32_t Backend::guardPid() const { return impl_->guard ? impl_->guard->pid() : 0; }
std::shared_ptr<const dispatch::Clock> Backend::hostClock() const { return impl_->clock; }
std::uint64_t Backend::hostTicksPerSecond() const { return 1'000'000'000; }

// --- properties ---

OSStatus Backend::getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                  std::uint32_t qualifierSize, const void* qualifier, std::uint32_t* ioDataSize,
                                  void* outData) {
  Impl& s = *impl_;
  const AudioObjectPropertySelector sel = address.mSelector;
  // Before the lock: the read waits for PipeWire.
  if ((sel == kAudioDevicePropertyBufferFrameSize || sel == kAudioDevicePropertySafetyOffset ||
       sel == kAudioDevicePropertyLatency) &&
      !s.client->inLoopThread())
    s.refreshClock();
  Locked lock(*s.client);
  // A Live start reads the default output first: the moment to connect again.
  if (!s.alive && object == kAudioObjectSystemObject && address.mSelector == kAudioHardwarePropertyDefaultOutputDevice)
    s.establish();
  if (!s.alive) return kAudioHardwareNotRunningError;
  if (address.mElement != kAudioObjectPropertyElementMain) return kAudioHardwareUnknownPropertyError;
  const bool global = address.mScope == kAudioObjectPropertyScopeGlobal;

  if (object == kAudioObjectSystemObject) {
    if (global && sel == kAudioHardwarePropertyDefaultOutputDevice) {
      // The default output that just went away (a headset switched off) is followed by the one
      // the server names next, not reported as none.
      const auto* sink = s.awaitDefaultSink();
      return writeValue<std::uint32_t>(ioDataSize, outData, sink ? sink->id : 0);
    }
    if (global && sel == kAudioHardwarePropertyTranslatePIDToProcessObject) {
      if (!qualifier || qualifierSize < sizeof(std::int32_t)) return kAudioHardwareBadPropertySizeError;
      std::int32_t pid = 0;
      std::memcpy(&pid, qualifier, sizeof(pid));
      return writeValue<std::uint32_t>(ioDataSize, outData, s.processObject(pid));
    }
    return kAudioHardwareUnknownPropertyError;
  }
  if (auto it = s.taps.find(object); it != s.taps.end()) {
    if (global && sel == kAudioTapPropertyFormat)
      return writeValue(ioDataSize, outData, makeFloatStreamDescription(it->second.rate, 2, true));
    if (global && sel == kAudioTapPropertyUID) return writeString(ioDataSize, outData, it->second.uid);
    return kAudioHardwareUnknownPropertyError;
  }
  if (const auto* sink = s.sinkByObject(object)) {
    const SinkInfo& i = sink->info;
    if (global) {
      if (sel == kAudioDevicePropertyDeviceIsAlive) return writeValue<std::uint32_t>(ioDataSize, outData, 1);
      if (sel == kAudioDevicePropertyNominalSampleRate) return writeValue<double>(ioDataSize, outData, i.rate);
      if (sel == kAudioDevicePropertyDeviceUID) return writeString(ioDataSize, outData, i.name);
      if (sel == kAudioObjectPropertyName) return writeString(ioDataSize, outData, i.description.empty() ? i.name : i.description);
      if (sel == kAudioDevicePropertyBufferFrameSize) return writeValue<std::uint32_t>(ioDataSize, outData, s.cycleFrames(i.rate));
    } else if (address.mScope == kAudioObjectPropertyScopeOutput) {
      if (sel == kAudioDevicePropertyLatency) {
        // A sink runs at the shortest latency its streams ask for, so what it was seen at before
        // our playback joins (an idle null sink, or a player with a two-second buffer: seconds)
        // is not what our audio will meet. Ours asks for its target length less two requests
        // (the server's rule for streams that do not adjust latency): at most that, once we play.
        const std::uint32_t seen = usToFrames(std::max(i.latencyUs, i.configuredLatencyUs), i.rate);
        const std::uint32_t asked = playbackTargetFrames(Impl::periodFrames(i.rate), s.cycleFrames(i.rate)) - 2 * Impl::periodFrames(i.rate);
        return writeValue<std::uint32_t>(ioDataSize, outData, std::min(seen, asked));
      }
      if (sel == kAudioDevicePropertySafetyOffset) return writeValue<std::uint32_t>(ioDataSize, outData, s.queuedBeyondCycle(i.rate));
      if (sel == kAudioDevicePropertyStreamConfiguration) return writeValue(ioDataSize, outData, streamConfiguration(i.channels));
    }
    return kAudioHardwareUnknownPropertyError;
  }
  if (auto it = s.aggregates.find(object); it != s.aggregates.end()) {
    const Impl::Aggregate& a = it->second;
    if (global) {
      if (sel == kAudioDevicePropertyDeviceIsAlive) return writeValue<std::uint32_t>(ioDataSize, outData, 1);
      if (sel == kAudioDevicePropertyNominalSampleRate) return writeValue<double>(ioDataSize, outData, a.rate);
      if (sel == kAudioDevicePropertyDeviceUID) return writeString(ioDataSize, outData, a.uid);
      if (sel == kAudioObjectPropertyName) return writeString(ioDataSize, outData, a.name);
      if (sel == kAudioDevicePropertyBufferFrameSize) return writeValue<std::uint32_t>(ioDataSize, outData, s.cycleFrames(a.rate));
    } else if (address.mScope == kAudioObjectPropertyScopeInput) {
      if (sel == kAudioDevicePropertyLatency || sel == kAudioDevicePropertySafetyOffset)
        return writeValue<std::uint32_t>(ioDataSize, outData, 0);
      if (sel == kAudioDevicePropertyStreamConfiguration) return writeValue(ioDataSize, outData, streamConfiguration(2));
    }
    return kAudioHardwareUnknownPropertyError;
  }
  return kAudioHardwareBadObjectError;
}

bool Backend::hasProperty(AudioObjectID object, const AudioObjectPropertyAddress& address) {
  Impl& s = *impl_;
  Locked lock(*s.client);
  if (!s.alive || address.mElement != kAudioObjectPropertyElementMain) return false;
  const AudioObjectPropertySelector sel = address.mSelector;
  const bool global = address.mScope == kAudioObjectPropertyScopeGlobal;
  if (object == kAudioObjectSystemObject)
    return global && (sel == kAudioHardwarePropertyDefaultOutputDevice || sel == kAudioHardwarePropertyTranslatePIDToProcessObject);
  if (s.taps.count(object)) return global && (sel == kAudioTapPropertyUID || sel == kAudioTapPropertyFormat);
  if (s.sinkByObject(object))
    return global ? isDeviceGlobal(sel) : (address.mScope == kAudioObjectPropertyScopeOutput && isDeviceScoped(sel));
  if (s.aggregates.count(object))
    return global ? isDeviceGlobal(sel) : (address.mScope == kAudioObjectPropertyScopeInput && isDeviceScoped(sel));
  return false;
}

// --- listeners ---

OSStatus Backend::addPropertyListener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                      dispatch::Executor* queue, AudioObjectPropertyListenerBlock block) {
  {
    Locked lock(*impl_->client);
    if (!impl_->alive) return kAudioHardwareNotRunningError;
    if (!impl_->objectExists(object)) return kAudioHardwareBadObjectError;
  }
  if (address.mSelector != kAudioObjectPropertySelectorWildcard && !hasProperty(object, address))
    return kAudioHardwareUnknownPropertyError;
  impl_->listeners.add(object, address, queue, std::move(block));
  return kAudioHardwareNoError;
}

OSStatus Backend::removePropertyListener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                         dispatch::Executor* queue, const AudioObjectPropertyListenerBlock& block) {
  // Not under the main-loop lock: a listener in flight may be waiting for it.
  return impl_->listeners.remove(object, address, queue, block) ? kAudioHardwareNoError : kAudioHardwareIllegalOperationError;
}

// --- IO procedures ---

OSStatus Backend::createIOProcID(AudioObjectID device, AudioDeviceIOProc proc, void* clientData, AudioDeviceIOProcID* outID) {
  Impl& s = *impl_;
  Locked lock(*s.client);
  if (!s.alive) return kAudioHardwareNotRunningError;
  if (!s.sinkByObject(device) && !s.aggregates.count(device)) return kAudioHardwareBadDeviceError;
  const std::uintptr_t id = s.nextProc++;
  s.procs[device][id] = Impl::Proc{id, proc, clientData, nullptr};
  *outID = reinterpret_cast<AudioDeviceIOProcID>(id);
  return kAudioHardwareNoError;
}

OSStatus Backend::destroyIOProcID(AudioObjectID device, AudioDeviceIOProcID id) {
  Impl& s = *impl_;
  Locked lock(*s.client);
  if (s.client->inLoopThread()) return kAudioHardwareIllegalOperationError;
  auto d = s.procs.find(device);
  if (d == s.procs.end()) return s.objectExists(device) ? kAudioHardwareIllegalOperationError : kAudioHardwareBadDeviceError;
  auto p = d->second.find(reinterpret_cast<std::uintptr_t>(id));
  if (p == d->second.end()) return kAudioHardwareIllegalOperationError;
  d->second.erase(p);  // stops its stream; the lock keeps its callback out
  return kAudioHardwareNoError;
}

OSStatus Backend::deviceStart(AudioObjectID device, AudioDeviceIOProcID id) {
  Impl& s = *impl_;
  if (!s.client->inLoopThread()) s.refreshClock();  // before the lock: the read waits for PipeWire
  Locked lock(*s.client);
  if (!s.alive) return kAudioHardwareNotRunningError;
  if (!s.sinkByObject(device) && !s.aggregates.count(device)) return kAudioHardwareBadDeviceError;
  if (!id) return kAudioHardwareNoError;
  if (s.client->inLoopThread()) return kAudioHardwareIllegalOperationError;
  const auto key = reinterpret_cast<std::uintptr_t>(id);
  auto find = [&]() -> Impl::Proc* {
    auto d = s.procs.find(device);
    if (d == s.procs.end()) return nullptr;
    auto p = d->second.find(key);
    return p == d->second.end() ? nullptr : &p->second;
  };
  Impl::Proc* proc = find();
  if (!proc) return kAudioHardwareIllegalOperationError;
  if (proc->stream && proc->stream->running()) return kAudioHardwareNoError;

  IoStream::Setup setup;
  setup.device = device;
  setup.proc = proc->fn;
  setup.clientData = proc->clientData;
  if (const auto* sink = s.sinkByObject(device)) {
    setup.kind = IoStream::Kind::playback;
    setup.underflows = proc->underflows.get();
    setup.allUnderflows = &s.playbackUnderflows;
    setup.endpoint = sink->info.name;
    setup.rate = sink->info.rate;
    setup.channels = sink->info.channels;
  } else {
    const Impl::Aggregate& a = s.aggregates.at(device);
    const Impl::Tap* tap = s.tapByUID(a.tapUID);
    if (!tap) return kAudioHardwareBadObjectError;
    const Impl::Sink* heard = tap->muting ? nullptr : s.defaultSink();
    if (!tap->muting && !heard) return kAudioHardwareBadDeviceError;
    setup.kind = IoStream::Kind::record;
    setup.endpoint = tap->muting ? tap->monitor : heard->info.monitorSource;
    setup.rate = tap->rate;
    setup.channels = 2;
  }
  setup.periodFrames = Impl::periodFrames(setup.rate);
  setup.cycleFrames = s.cycleFrames(setup.rate);
  auto stream = std::make_unique<IoStream>(setup);
  const OSStatus status = stream->start(*s.client);
  if (status != kAudioHardwareNoError) return status;
  proc = find();  // the wait let other threads in
  if (!proc) return kAudioHardwareIllegalOperationError;
  proc->stream = std::move(stream);
  return kAudioHardwareNoError;
}

OSStatus Backend::deviceStop(AudioObjectID device, AudioDeviceIOProcID id) {
  Impl& s = *impl_;
  Locked lock(*s.client);
  if (!s.sinkByObject(device) && !s.aggregates.count(device) && !s.procs.count(device)) return kAudioHardwareBadDeviceError;
  if (!id) return kAudioHardwareNoError;
  auto d = s.procs.find(device);
  if (d == s.procs.end()) return kAudioHardwareIllegalOperationError;
  auto p = d->second.find(reinterpret_cast<std::uintptr_t>(id));
  if (p == d->second.end()) return kAudioHardwareIllegalOperationError;
  // Kept, not destroyed: the procedure may be stopping itself from inside the stream's callback.
  if (p->second.stream) p->second.stream->stop();
  return kAudioHardwareNoError;
}

}  // namespace pulseaudio_backend
