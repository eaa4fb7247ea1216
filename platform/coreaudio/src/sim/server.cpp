#include "simaudio/server.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "devices.h"
#include "dispatch/serial_queue.h"
#include "pacer.h"

namespace simaudio {

using namespace ca;
using namespace detail;

namespace {

constexpr std::uint64_t kNanosPerSecond = 1'000'000'000;
__extension__ typedef unsigned __int128 Wide;

std::uint64_t framesToNs(std::uint64_t frames, double rate) {
  return static_cast<std::uint64_t>(std::llround(static_cast<double>(frames) * 1e9 / rate));
}

template <class T>
OSStatus writeValue(std::uint32_t* ioSize, void* out, const T& value) {
  if (*ioSize < sizeof(T)) return kAudioHardwareBadPropertySizeError;
  std::memcpy(out, &value, sizeof(T));
  *ioSize = sizeof(T);
  return kAudioHardwareNoError;
}

OSStatus writeString(std::uint32_t* ioSize, void* out, const StringRef& value) {
  if (*ioSize < sizeof(StringRef)) return kAudioHardwareBadPropertySizeError;
  *static_cast<StringRef*>(out) = value;
  *ioSize = sizeof(StringRef);
  return kAudioHardwareNoError;
}

bool scopeMatches(AudioObjectPropertyScope listener, AudioObjectPropertyScope changed) {
  return listener == changed || listener == kAudioObjectPropertyScopeWildcard;
}

// A registered listener. The job posted per change and the remover meet here: the remover sets
// `removed` and waits while a call is running on another thread.
struct ListenerReg {
  AudioObjectID object = 0;
  AudioObjectPropertyAddress address;
  dispatch::Executor* queue = nullptr;
  AudioObjectPropertyListenerBlock block;

  std::mutex mutex;
  std::condition_variable idle;
  bool removed = false;
  int running = 0;
  std::thread::id runner;
};

struct FaultRule {
  Call call;
  OSStatus status;
  std::uint32_t selector;
  AudioObjectID object;
  bool once;
};

}  // namespace

const char* callName(Call call) {
  switch (call) {
    case Call::getPropertyData: return "AudioObjectGetPropertyData";
    case Call::addPropertyListener: return "AudioObjectAddPropertyListenerBlock";
    case Call::removePropertyListener: return "AudioObjectRemovePropertyListenerBlock";
    case Call::createProcessTap: return "AudioHardwareCreateProcessTap";
    case Call::destroyProcessTap: return "AudioHardwareDestroyProcessTap";
    case Call::createAggregateDevice: return "AudioHardwareCreateAggregateDevice";
    case Call::destroyAggregateDevice: return "AudioHardwareDestroyAggregateDevice";
    case Call::createIOProcID: return "AudioDeviceCreateIOProcID";
    case Call::destroyIOProcID: return "AudioDeviceDestroyIOProcID";
    case Call::deviceStart: return "AudioDeviceStart";
    case Call::deviceStop: return "AudioDeviceStop";
  }
  return "?";
}

struct Server::Impl {
  Config config;
  std::shared_ptr<dispatch::ManualClock> manualClock;
  std::shared_ptr<const dispatch::Clock> clock;
  std::unique_ptr<Pacer> pacer;
  ManualPacer* manualPacer = nullptr;

  // Lock order: control before state. `control` serializes IO thread starts and stops and the
  // driver calls (it is held while joining an IO thread, which never takes it). `state` guards
  // the object tables, sources, taps, sinks, faults and the log; IO threads take it after their
  // clients' procedures have returned, never around them.
  std::mutex control;
  mutable std::mutex state;

  AudioObjectID nextObject = 2;
  std::uintptr_t nextProcID = 1;
  std::map<AudioObjectID, std::shared_ptr<OutputDevice>> outputs;
  std::map<AudioObjectID, std::shared_ptr<AggregateDevice>> aggregates;
  std::map<AudioObjectID, std::shared_ptr<Tap>> taps;
  std::map<std::int32_t, Process> processes;
  bool clientVisible = true;
  AudioObjectID defaultOutput = 0;

  std::vector<std::shared_ptr<ListenerReg>> listeners;
  dispatch::SerialQueue notifyQueue{"sim-audio-notifications", dispatch::Priority::userInitiated};

  std::atomic<TapPermission> permission{TapPermission::granted};
  OSStatus refusal = kAudioDevicePermissionsError;
  AggregateIOConfig aggregateConfig;
  std::vector<FaultRule> faults;
  std::vector<CallRecord> log;
  std::map<std::pair<AudioObjectID, std::uint32_t>, std::optional<std::string>> stringOverrides;
  std::map<std::pair<AudioObjectID, std::uint32_t>, double> floatOverrides;
  std::optional<AudioStreamBasicDescription> tapFormatOverride;

  std::uint64_t nowNs() const { return clock->hostNowNs(); }
  std::uint64_t ticks(std::uint64_t ns) const {
    const std::uint64_t tps = config.hostTicksPerSecond;
    return tps == kNanosPerSecond ? ns
                                  : static_cast<std::uint64_t>(static_cast<Wide>(ns) * tps / kNanosPerSecond);
  }

  // --- faults and log (state lock held) ---
  std::optional<OSStatus> takeFaultLocked(Call call, std::uint32_t selector, AudioObjectID object) {
    for (auto it = faults.begin(); it != faults.end(); ++it) {
      if (it->call != call) continue;
      if (it->selector && it->selector != selector) continue;
      if (it->object && it->object != object) continue;
      const OSStatus s = it->status;
      if (it->once) faults.erase(it);
      return s;
    }
    return std::nullopt;
  }
  OSStatus logLocked(Call call, AudioObjectID object, std::uint32_t selector, OSStatus status) {
    log.push_back(CallRecord{call, object, selector, status});
    return status;
  }
  OSStatus record(Call call, AudioObjectID object, std::uint32_t selector, OSStatus status) {
    std::lock_guard lock(state);
    return logLocked(call, object, selector, status);
  }
  // Checks for an injected fault and logs it; nullopt when the call should go ahead.
  std::optional<OSStatus> fault(Call call, AudioObjectID object, std::uint32_t selector = 0) {
    std::lock_guard lock(state);
    if (auto s = takeFaultLocked(call, selector, object)) return logLocked(call, object, selector, *s);
    return std::nullopt;
  }

  // --- lookups (state lock held) ---
  Device* deviceLocked(AudioObjectID id) {
    if (auto it = outputs.find(id); it != outputs.end()) return it->second.get();
    if (auto it = aggregates.find(id); it != aggregates.end()) return it->second.get();
    return nullptr;
  }
  std::shared_ptr<Device> deviceShared(AudioObjectID id) {
    if (auto it = outputs.find(id); it != outputs.end()) return it->second;
    if (auto it = aggregates.find(id); it != aggregates.end()) return it->second;
    return nullptr;
  }
  bool objectExistsLocked(AudioObjectID id) const {
    return id == kAudioObjectSystemObject || outputs.count(id) || aggregates.count(id) || taps.count(id);
  }
  ProcSlot* slotLocked(Device& d, AudioDeviceIOProcID id) {
    const auto raw = reinterpret_cast<std::uintptr_t>(id);
    for (auto& s : d.procs)
      if (s.id == raw && s.state.load(std::memory_order_relaxed) >= kProcCreated) return &s;
    return nullptr;
  }
  double tapRateLocked() const {
    if (auto it = outputs.find(defaultOutput); it != outputs.end()) return it->second->rate;
    return 0;
  }
  bool tapMutedLocked(const Tap& tap) const {
    switch (tap.description.muteBehavior) {
      case CATapMuteBehavior::CATapUnmuted: return false;
      case CATapMuteBehavior::CATapMuted: return true;
      case CATapMuteBehavior::CATapMutedWhenTapped:
        for (const auto& [id, a] : aggregates)
          if (a->consuming.load(std::memory_order_relaxed) &&
              std::find(a->tapUIDs.begin(), a->tapUIDs.end(), tap.uid) != a->tapUIDs.end())
            return true;
        return false;
    }
    return false;
  }
  bool silencedLocked(AudioObjectID process) const {
    for (const auto& [id, tap] : taps)
      if (tap->hears(process) && tapMutedLocked(*tap)) return true;
    return false;
  }
  AudioObjectID clientObjectLocked() const {
    auto it = processes.find(config.clientPid);
    return it == processes.end() ? 0 : it->second.object;
  }

  // --- listeners ---
  void notify(AudioObjectID object, AudioObjectPropertySelector selector, AudioObjectPropertyScope scope) {
    std::vector<std::shared_ptr<ListenerReg>> hits;
    {
      std::lock_guard lock(state);
      for (const auto& r : listeners) {
        if (r->object != object) continue;
        if (r->address.mSelector != selector && r->address.mSelector != kAudioObjectPropertySelectorWildcard) continue;
        if (!scopeMatches(r->address.mScope, scope)) continue;
        hits.push_back(r);
      }
    }
    const AudioObjectPropertyAddress changed{selector, scope, kAudioObjectPropertyElementMain};
    for (auto& r : hits) {
      dispatch::Executor& queue = r->queue ? *r->queue : static_cast<dispatch::Executor&>(notifyQueue);
      queue.post([r, changed] {
        {
          std::lock_guard lock(r->mutex);
          if (r->removed) return;
          ++r->running;
          r->runner = std::this_thread::get_id();
        }
        (*r->block)(1, &changed);
        std::lock_guard lock(r->mutex);
        --r->running;
        r->idle.notify_all();
      });
    }
  }

  // --- IO threads (control lock held) ---
  void startIO(const std::shared_ptr<Device>& d, std::uint64_t firstDeadlineNs) {
    if (d->running) return;
    d->stopFlag.store(false, std::memory_order_relaxed);
    d->nextDeadlineNs = firstDeadlineNs;
    d->running = true;
    // Attached before the thread exists, so an advance() that starts meanwhile waits for it.
    const bool aggregate = std::dynamic_pointer_cast<AggregateDevice>(d) != nullptr;
    pacer->attach(d.get(), aggregate ? 1 : 0);
    if (auto out = std::dynamic_pointer_cast<OutputDevice>(d)) {
      d->thread = std::thread([this, out] { runOutput(*out); });
    } else if (auto agg = std::dynamic_pointer_cast<AggregateDevice>(d)) {
      {
        std::lock_guard lock(state);
        agg->ring.reset();
        agg->consuming.store(true, std::memory_order_relaxed);
      }
      d->thread = std::thread([this, agg] { runAggregate(*agg); });
    }
  }
  void stopIO(Device& d) {
    if (!d.running) return;
    d.stopFlag.store(true, std::memory_order_release);
    pacer->wake();
    if (d.thread.joinable()) d.thread.join();
    d.running = false;
    if (auto* agg = dynamic_cast<AggregateDevice*>(&d)) {
      std::lock_guard lock(state);
      agg->consuming.store(false, std::memory_order_relaxed);
    }
  }
  std::uint64_t resumeDeadline(const Device& d) const {
    return std::max(d.nextDeadlineNs, nowNs());
  }

  void runOutput(OutputDevice& d) {
    d.ioThread.store(std::this_thread::get_id(), std::memory_order_release);
    // The parameters change only while this thread is stopped (see the driver calls), so the
    // thread reads them without a lock; the thread's start orders the writes before.
    const std::uint64_t base = d.nextDeadlineNs;
    std::uint64_t cycle = 0;
    std::uint64_t deadline = base;
    const bool usable = std::isfinite(d.rate) && d.rate > 0 && d.bufferFrames > 0;
    while (usable && pacer->waitTurn(&d, deadline, d.stopFlag)) {
      outputCycle(d, deadline);
      pacer->endTurn(&d);
      ++cycle;
      deadline = base + framesToNs(cycle * d.bufferFrames, d.rate);
      d.nextDeadlineNs = deadline;
    }
    pacer->detach(&d);
    d.ioThread.store(std::thread::id(), std::memory_order_release);
  }

  void runAggregate(AggregateDevice& d) {
    d.ioThread.store(std::this_thread::get_id(), std::memory_order_release);
    const std::uint64_t base = d.nextDeadlineNs;
    const std::uint32_t n = d.io.bufferFrames;
    std::uint64_t cycle = 0;
    std::uint64_t deadline = base;
    d.lastFirstHostNs = 0;
    while (pacer->waitTurn(&d, deadline, d.stopFlag)) {
      aggregateCycle(d, deadline);
      pacer->endTurn(&d);
      ++cycle;
      deadline = base + framesToNs(cycle * n, d.rate);
      d.nextDeadlineNs = deadline;
    }
    pacer->detach(&d);
    d.ioThread.store(std::thread::id(), std::memory_order_release);
  }

  void outputCycle(OutputDevice& d, std::uint64_t deadlineNs) {
    const std::uint32_t n = std::min(d.bufferFrames, Server::kMaxIOFrames);
    const std::uint32_t c = d.channels;
    const std::size_t samples = static_cast<std::size_t>(n) * c;

    const std::uint64_t frame = d.frameCounter.load(std::memory_order_relaxed);
    AudioTimeStamp ts;
    ts.mSampleTime = static_cast<double>(frame);
    ts.mHostTime = ticks(deadlineNs);
    ts.mRateScalar = 1.0;
    ts.mFlags = kAudioTimeStampSampleTimeValid | kAudioTimeStampHostTimeValid | kAudioTimeStampRateScalarValid;
    const AudioBufferList noInput{};

    std::fill_n(d.clientMix.data(), samples, 0.0f);
    d.beginCycle();
    for (ProcSlot& slot : d.procs) {
      if (slot.state.load(std::memory_order_seq_cst) != kProcStarted) continue;
      std::fill_n(d.procOut.data(), samples, 0.0f);
      AudioBufferList out{};
      if (c > 0) {
        out.mNumberBuffers = 1;
        out.mBuffers[0] = AudioBuffer{c, static_cast<std::uint32_t>(samples * sizeof(float)), d.procOut.data()};
      }
      slot.fn(d.id, &ts, &noInput, &ts, &out, &ts, slot.client);
      for (std::size_t i = 0; i < samples; ++i) d.clientMix[i] += d.procOut[i];
    }
    d.endCycle();

    // The client's output as stereo, for the taps.
    for (std::uint32_t i = 0; i < n; ++i) {
      const float l = c > 0 ? d.clientMix[i * c] : 0.0f;
      const float r = c > 1 ? d.clientMix[i * c + 1] : l;
      d.clientStereo[2 * i] = l;
      d.clientStereo[2 * i + 1] = r;
      d.frameHostNs[i] = deadlineNs + framesToNs(i, d.rate);
    }

    std::lock_guard lock(state);
    const bool isDefault = defaultOutput == d.id;
    if (isDefault)
      for (auto& [pid, p] : processes)
        if (p.player) p.player->render(d.rate, p.scratch.data(), n);

    const AudioObjectID client = clientObjectLocked();
    if (isDefault) {
      for (const auto& [tapID, tap] : taps) {
        bool mixed = false;
        for (const auto& [aggID, agg] : aggregates) {
          if (!agg->consuming.load(std::memory_order_relaxed)) continue;
          if (std::find(agg->tapUIDs.begin(), agg->tapUIDs.end(), tap->uid) == agg->tapUIDs.end()) continue;
          if (!mixed) {
            mixTap(d, *tap, client, n);
            mixed = true;
          }
          agg->ring.write(d.tapMix.data(), d.frameHostNs.data(), n);
        }
      }
    }

    std::fill_n(d.deviceMix.data(), samples, 0.0f);
    if (c > 0) {
      if (isDefault)
        for (auto& [pid, p] : processes)
          if (p.player && !silencedLocked(p.object)) addStereo(d.deviceMix.data(), c, p.scratch.data(), n);
      if (!client || !silencedLocked(client))
        for (std::size_t i = 0; i < samples; ++i) d.deviceMix[i] += d.clientMix[i];
    }
    d.sink.write(d.deviceMix.data(), n, c, deadlineNs);
    d.frameCounter.store(frame + n, std::memory_order_relaxed);
  }

  void mixTap(OutputDevice& d, const Tap& tap, AudioObjectID client, std::uint32_t n) {
    std::fill_n(d.tapMix.data(), 2 * n, 0.0f);
    for (auto& [pid, p] : processes) {
      if (!p.player || !tap.hears(p.object)) continue;
      for (std::uint32_t i = 0; i < 2 * n; ++i) d.tapMix[i] += p.scratch[i];
    }
    if (!client || tap.hears(client))
      for (std::uint32_t i = 0; i < 2 * n; ++i) d.tapMix[i] += d.clientStereo[i];
    if (tap.description.isMono)
      for (std::uint32_t i = 0; i < n; ++i) {
        const float m = 0.5f * (d.tapMix[2 * i] + d.tapMix[2 * i + 1]);
        d.tapMix[2 * i] = d.tapMix[2 * i + 1] = m;
      }
  }

  static void addStereo(float* out, std::uint32_t c, const float* stereo, std::uint32_t n) {
    for (std::uint32_t i = 0; i < n; ++i) {
      if (c == 1) {
        out[i] += 0.5f * (stereo[2 * i] + stereo[2 * i + 1]);
      } else {
        out[i * c] += stereo[2 * i];
        out[i * c + 1] += stereo[2 * i + 1];
      }
    }
  }

  void aggregateCycle(AggregateDevice& d, std::uint64_t deadlineNs) {
    const std::uint32_t n = std::min(d.io.bufferFrames, Server::kMaxIOFrames);
    std::uint64_t firstHost = 0;
    const std::size_t got = d.ring.read(d.stereo.data(), n, &firstHost);
    if (got < n) {
      std::fill(d.stereo.begin() + static_cast<std::ptrdiff_t>(2 * got), d.stereo.begin() + 2 * n, 0.0f);
      d.underruns.fetch_add(1, std::memory_order_relaxed);
    }
    if (got == 0)
      firstHost = d.lastFirstHostNs ? d.lastFirstHostNs + framesToNs(n, d.rate) : deadlineNs - std::min(deadlineNs, d.delayNs);
    d.lastFirstHostNs = firstHost;

    AudioBufferList in{};
    const auto planeBytes = static_cast<std::uint32_t>(n * sizeof(float));
    switch (d.io.layout) {
      case InputLayout::interleavedStereo:
        in.mNumberBuffers = 1;
        in.mBuffers[0] = AudioBuffer{2, 2 * planeBytes, d.stereo.data()};
        break;
      case InputLayout::planarStereo:
      case InputLayout::planarNullSecond:
        for (std::uint32_t i = 0; i < n; ++i) {
          d.plane0[i] = d.stereo[2 * i];
          d.plane1[i] = d.stereo[2 * i + 1];
        }
        in.mNumberBuffers = 2;
        in.mBuffers[0] = AudioBuffer{1, planeBytes, d.plane0.data()};
        in.mBuffers[1] = AudioBuffer{1, planeBytes, d.io.layout == InputLayout::planarNullSecond ? nullptr : d.plane1.data()};
        break;
      case InputLayout::mono:
        for (std::uint32_t i = 0; i < n; ++i) d.plane0[i] = 0.5f * (d.stereo[2 * i] + d.stereo[2 * i + 1]);
        in.mNumberBuffers = 1;
        in.mBuffers[0] = AudioBuffer{1, planeBytes, d.plane0.data()};
        break;
    }
    InputShape shape = d.io.shape;
    if (permission.load(std::memory_order_relaxed) == TapPermission::silent) shape = InputShape::nullData;
    switch (shape) {
      case InputShape::normal: break;
      case InputShape::nullData:
        for (std::uint32_t b = 0; b < in.mNumberBuffers; ++b) in.mBuffers[b].mData = nullptr;
        break;
      case InputShape::zeroBytes:
        for (std::uint32_t b = 0; b < in.mNumberBuffers; ++b) in.mBuffers[b].mDataByteSize = 0;
        break;
      case InputShape::subFrame:
        in.mBuffers[0].mDataByteSize = 2 * std::max<std::uint32_t>(in.mBuffers[0].mNumberChannels, 1);
        break;
    }

    const std::uint64_t frame = d.frameCounter.load(std::memory_order_relaxed);
    AudioTimeStamp now;
    now.mSampleTime = static_cast<double>(frame);
    now.mHostTime = ticks(deadlineNs);
    now.mRateScalar = 1.0;
    now.mFlags = kAudioTimeStampSampleTimeValid | kAudioTimeStampHostTimeValid | kAudioTimeStampRateScalarValid;
    AudioTimeStamp inTime = now;
    inTime.mHostTime = d.io.hostTimeValid ? ticks(firstHost) : 0;
    inTime.mFlags = kAudioTimeStampSampleTimeValid | (d.io.hostTimeValid ? kAudioTimeStampHostTimeValid : 0);
    AudioBufferList noOutput{};

    d.beginCycle();
    for (ProcSlot& slot : d.procs) {
      if (slot.state.load(std::memory_order_seq_cst) != kProcStarted) continue;
      slot.fn(d.id, &now, &in, &inTime, &noOutput, &now, slot.client);
    }
    d.endCycle();
    d.frameCounter.store(frame + n, std::memory_order_relaxed);
  }

  // --- driver helpers ---
  // Stops the device's IO, applies `change` under the state lock, and restarts the IO when the
  // device is still alive. Returns false when the device is unknown.
  template <class F>
  bool reconfigure(AudioObjectID id, F change) {
    std::lock_guard c(control);
    std::shared_ptr<OutputDevice> d;
    {
      std::lock_guard lock(state);
      auto it = outputs.find(id);
      if (it == outputs.end()) return false;
      d = it->second;
    }
    stopIO(*d);
    bool alive;
    {
      std::lock_guard lock(state);
      change(*d);
      alive = d->alive && outputs.count(id);
    }
    if (alive) startIO(d, resumeDeadline(*d));
    return true;
  }

  AudioObjectID pickDefaultLocked(AudioObjectID except) const {
    for (const auto& [id, d] : outputs)
      if (id != except && d->alive) return id;
    return 0;
  }
};

// ---------------------------------------------------------------------------------------------

std::shared_ptr<Server> Server::create(Config config) { return std::shared_ptr<Server>(new Server(std::move(config))); }

Server::Server(Config config) : impl_(std::make_unique<Impl>()) {
  Impl& s = *impl_;
  s.config = std::move(config);
  if (s.config.hostTicksPerSecond == 0) s.config.hostTicksPerSecond = kNanosPerSecond;
  if (s.config.clock == ClockMode::manual) {
    s.manualClock = s.config.manualClock ? s.config.manualClock : std::make_shared<dispatch::ManualClock>();
    s.clock = s.manualClock;
    auto pacer = std::make_unique<ManualPacer>(s.manualClock);
    s.manualPacer = pacer.get();
    s.pacer = std::move(pacer);
  } else {
    s.clock = std::shared_ptr<const dispatch::Clock>(&dispatch::systemClock(), [](const dispatch::Clock*) {});
    s.pacer = std::make_unique<RealtimePacer>(*s.clock);
  }
  Process client;
  client.pid = s.config.clientPid;
  client.object = s.nextObject++;
  s.processes.emplace(client.pid, std::move(client));
}

Server::~Server() {
  std::lock_guard c(impl_->control);
  for (auto& [id, d] : impl_->aggregates) impl_->stopIO(*d);
  for (auto& [id, d] : impl_->outputs) impl_->stopIO(*d);
}

// --- devices ---

AudioObjectID Server::addOutputDevice(OutputDeviceSpec setup) {
  Impl& s = *impl_;
  std::lock_guard c(s.control);
  auto d = std::make_shared<OutputDevice>();
  bool becameDefault = false;
  {
    std::lock_guard lock(s.state);
    d->id = s.nextObject++;
    d->uid = setup.uid.empty() ? "sim-output-" + std::to_string(d->id) : setup.uid;
    d->name = setup.name.empty() ? "Simulated Output " + std::to_string(d->id) : setup.name;
    d->rate = setup.sampleRate;
    d->bufferFrames = std::clamp<std::uint32_t>(setup.bufferFrames, 1, kMaxIOFrames);
    d->latencyFrames = setup.latencyFrames;
    d->safetyOffsetFrames = setup.safetyOffsetFrames;
    d->channels = std::min<std::uint32_t>(setup.channels, 64);
    d->hasStreamConfiguration = setup.hasStreamConfiguration;
    d->allocateScratch();
    s.outputs.emplace(d->id, d);
    if (s.defaultOutput == 0) {
      s.defaultOutput = d->id;
      becameDefault = true;
    }
  }
  s.startIO(d, s.nowNs());
  if (becameDefault) s.notify(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice, kAudioObjectPropertyScopeGlobal);
  return d->id;
}

void Server::setDefaultOutput(AudioObjectID device) {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.state);
    auto it = s.outputs.find(device);
    if (it == s.outputs.end() || !it->second->alive || s.defaultOutput == device) return;
    s.defaultOutput = device;
  }
  s.notify(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice, kAudioObjectPropertyScopeGlobal);
}

void Server::setNominalRate(AudioObjectID device, double rate) {
  if (impl_->reconfigure(device, [rate](OutputDevice& d) { d.rate = rate; }))
    impl_->notify(device, kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal);
}

void Server::setBufferFrames(AudioObjectID device, std::uint32_t frames) {
  frames = std::clamp<std::uint32_t>(frames, 1, kMaxIOFrames);
  if (impl_->reconfigure(device, [frames](OutputDevice& d) { d.bufferFrames = frames; }))
    impl_->notify(device, kAudioDevicePropertyBufferFrameSize, kAudioObjectPropertyScopeGlobal);
}

void Server::setLatency(AudioObjectID device, std::uint32_t latencyFrames, std::uint32_t safetyOffsetFrames) {
  std::lock_guard lock(impl_->state);
  if (auto it = impl_->outputs.find(device); it != impl_->outputs.end()) {
    it->second->latencyFrames = latencyFrames;
    it->second->safetyOffsetFrames = safetyOffsetFrames;
  }
}

void Server::setStreamConfiguration(AudioObjectID device, std::uint32_t channels) {
  channels = std::min<std::uint32_t>(channels, 64);
  if (impl_->reconfigure(device, [channels](OutputDevice& d) {
        d.channels = channels;
        d.allocateScratch();
      }))
    impl_->notify(device, kAudioDevicePropertyStreamConfiguration, kAudioObjectPropertyScopeOutput);
}

void Server::setAlive(AudioObjectID device, bool alive) {
  Impl& s = *impl_;
  bool changed = false;
  bool defaultChanged = false;
  const bool known = s.reconfigure(device, [&](OutputDevice& d) {
    changed = d.alive != alive;
    d.alive = alive;
    if (!alive && s.defaultOutput == d.id) {
      s.defaultOutput = s.pickDefaultLocked(d.id);
      defaultChanged = true;
    } else if (alive && s.defaultOutput == 0) {
      s.defaultOutput = d.id;
      defaultChanged = true;
    }
  });
  if (!known || !changed) return;
  s.notify(device, kAudioDevicePropertyDeviceIsAlive, kAudioObjectPropertyScopeGlobal);
  if (defaultChanged)
    s.notify(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice, kAudioObjectPropertyScopeGlobal);
}

void Server::removeDevice(AudioObjectID device) {
  Impl& s = *impl_;
  std::shared_ptr<OutputDevice> d;
  bool defaultChanged = false;
  {
    std::lock_guard c(s.control);
    {
      std::lock_guard lock(s.state);
      auto it = s.outputs.find(device);
      if (it == s.outputs.end()) return;
      d = it->second;
    }
    s.stopIO(*d);
    std::lock_guard lock(s.state);
    d->alive = false;
    s.outputs.erase(device);
    if (s.defaultOutput == device) {
      s.defaultOutput = s.pickDefaultLocked(device);
      defaultChanged = true;
    }
  }
  s.notify(device, kAudioDevicePropertyDeviceIsAlive, kAudioObjectPropertyScopeGlobal);
  if (defaultChanged)
    s.notify(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice, kAudioObjectPropertyScopeGlobal);
}

AudioObjectID Server::defaultOutput() const {
  std::lock_guard lock(impl_->state);
  return impl_->defaultOutput;
}

// --- sources ---

std::int32_t Server::addSource(const SourceSpec& setup, std::string* error) {
  auto player = SourcePlayer::create(setup, error);
  if (!player) return 0;
  std::lock_guard lock(impl_->state);
  Process p;
  // Simulated processes get pids no real process of ours has: above the usual pid_max.
  std::int32_t pid = 1 << 23;
  while (impl_->processes.count(pid)) ++pid;
  p.pid = pid;
  p.object = impl_->nextObject++;
  p.player = std::move(player);
  p.scratch.assign(2 * kMaxIOFrames, 0.0f);
  impl_->processes.emplace(pid, std::move(p));
  return pid;
}

void Server::removeSource(std::int32_t pid) {
  std::unique_ptr<SourcePlayer> gone;  // freed outside the lock
  std::lock_guard lock(impl_->state);
  auto it = impl_->processes.find(pid);
  if (it == impl_->processes.end() || !it->second.player) return;
  gone = std::move(it->second.player);
  impl_->processes.erase(it);
}

AudioObjectID Server::processObject(std::int32_t pid) const {
  std::lock_guard lock(impl_->state);
  auto it = impl_->processes.find(pid);
  return it == impl_->processes.end() ? 0 : it->second.object;
}

void Server::setClientProcessObjectVisible(bool visible) {
  std::lock_guard lock(impl_->state);
  impl_->clientVisible = visible;
}

// --- sinks ---

void Server::recordToMemory(AudioObjectID device) {
  std::lock_guard lock(impl_->state);
  if (auto it = impl_->outputs.find(device); it != impl_->outputs.end()) it->second->sink.startMemory(it->second->channels);
}

std::vector<float> Server::sinkFrames(AudioObjectID device) const {
  std::lock_guard lock(impl_->state);
  auto it = impl_->outputs.find(device);
  return it == impl_->outputs.end() ? std::vector<float>{} : it->second->sink.memory();
}

bool Server::recordToFile(AudioObjectID device, const std::string& path) {
  std::lock_guard lock(impl_->state);
  auto it = impl_->outputs.find(device);
  return it != impl_->outputs.end() && it->second->sink.openFile(path, it->second->rate, it->second->channels);
}

void Server::closeSinks() {
  std::lock_guard lock(impl_->state);
  for (auto& [id, d] : impl_->outputs) d->sink.closeFile();
}

std::uint64_t Server::sinkStartHostNs(AudioObjectID device) const {
  std::lock_guard lock(impl_->state);
  auto it = impl_->outputs.find(device);
  return it == impl_->outputs.end() ? 0 : it->second->sink.startHostNs();
}

std::uint32_t Server::sinkChannels(AudioObjectID device) const {
  std::lock_guard lock(impl_->state);
  auto it = impl_->outputs.find(device);
  return it == impl_->outputs.end() ? 0 : it->second->sink.channels();
}

// --- faults ---

void Server::setTapPermission(TapPermission permission, OSStatus refusal) {
  std::lock_guard lock(impl_->state);
  impl_->permission.store(permission, std::memory_order_relaxed);
  impl_->refusal = refusal;
}

void Server::setAggregateIOConfig(AggregateIOConfig config) {
  config.bufferFrames = std::clamp<std::uint32_t>(config.bufferFrames, 1, kMaxIOFrames);
  std::lock_guard lock(impl_->state);
  impl_->aggregateConfig = config;
}

void Server::failNext(Call call, OSStatus status, std::uint32_t selector, AudioObjectID object) {
  std::lock_guard lock(impl_->state);
  impl_->faults.push_back(FaultRule{call, status, selector, object, true});
}

void Server::failAlways(Call call, OSStatus status, std::uint32_t selector, AudioObjectID object) {
  std::lock_guard lock(impl_->state);
  impl_->faults.push_back(FaultRule{call, status, selector, object, false});
}

void Server::clearFaults() {
  std::lock_guard lock(impl_->state);
  impl_->faults.clear();
}

void Server::overrideStringProperty(std::uint32_t selector, std::optional<std::string> value, AudioObjectID object) {
  std::lock_guard lock(impl_->state);
  impl_->stringOverrides[{object, selector}] = std::move(value);
}

void Server::overrideFloat64Property(std::uint32_t selector, double value, AudioObjectID object) {
  std::lock_guard lock(impl_->state);
  impl_->floatOverrides[{object, selector}] = value;
}

void Server::overrideTapFormat(const AudioStreamBasicDescription& format) {
  std::lock_guard lock(impl_->state);
  impl_->tapFormatOverride = format;
}

void Server::clearOverrides() {
  std::lock_guard lock(impl_->state);
  impl_->stringOverrides.clear();
  impl_->floatOverrides.clear();
  impl_->tapFormatOverride.reset();
}

// --- observation ---

std::vector<CallRecord> Server::callLog() const {
  std::lock_guard lock(impl_->state);
  return impl_->log;
}

void Server::clearCallLog() {
  std::lock_guard lock(impl_->state);
  impl_->log.clear();
}

std::vector<TapInfo> Server::taps() const {
  std::lock_guard lock(impl_->state);
  std::vector<TapInfo> out;
  for (const auto& [id, t] : impl_->taps)
    out.push_back(TapInfo{id, t->uid, t->description.name, t->description.processes, t->description.isExclusive,
                          t->description.isPrivate, impl_->tapMutedLocked(*t)});
  return out;
}

std::vector<AggregateInfo> Server::aggregates() const {
  std::lock_guard lock(impl_->state);
  std::vector<AggregateInfo> out;
  for (const auto& [id, a] : impl_->aggregates)
    out.push_back(AggregateInfo{id, a->uid, a->name, a->isPrivate, a->tapAutoStart, a->tapUIDs,
                                a->consuming.load(std::memory_order_relaxed), a->underruns.load(std::memory_order_relaxed)});
  return out;
}

std::size_t Server::listenerCount() const {
  std::lock_guard lock(impl_->state);
  return impl_->listeners.size();
}

std::uint64_t Server::deviceFrameCounter(AudioObjectID device) const {
  std::lock_guard lock(impl_->state);
  Device* d = impl_->deviceLocked(device);
  return d ? d->frameCounter.load(std::memory_order_relaxed) : 0;
}

// --- time ---

ClockMode Server::clockMode() const { return impl_->config.clock; }

std::uint64_t Server::hostNowNs() const { return impl_->nowNs(); }

void Server::advance(std::chrono::nanoseconds d) {
  if (impl_->manualPacer) impl_->manualPacer->advance(d);
}

std::shared_ptr<const dispatch::Clock> Server::hostClock() const { return impl_->clock; }

std::uint64_t Server::hostTicksPerSecond() const { return impl_->config.hostTicksPerSecond; }

// --- properties ---

OSStatus Server::getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                 std::uint32_t qualifierSize, const void* qualifier, std::uint32_t* ioDataSize,
                                 void* outData) {
  Impl& s = *impl_;
  std::lock_guard lock(s.state);
  const std::uint32_t sel = address.mSelector;
  auto done = [&](OSStatus st) { return s.logLocked(Call::getPropertyData, object, sel, st); };
  if (auto f = s.takeFaultLocked(Call::getPropertyData, sel, object)) return done(*f);
  if (!s.objectExistsLocked(object) && !(object == kAudioObjectSystemObject)) return done(kAudioHardwareBadObjectError);
  if (address.mElement != kAudioObjectPropertyElementMain) return done(kAudioHardwareUnknownPropertyError);
  const bool global = address.mScope == kAudioObjectPropertyScopeGlobal;

  auto stringOverride = [&](std::optional<std::string>* value) {
    for (AudioObjectID key : {object, AudioObjectID{0}})
      if (auto it = s.stringOverrides.find({key, sel}); it != s.stringOverrides.end()) {
        *value = it->second;
        return true;
      }
    return false;
  };
  auto readString = [&](const std::string& actual) {
    std::optional<std::string> v = actual;
    stringOverride(&v);
    return done(writeString(ioDataSize, outData, v ? StringRef(*v) : StringRef()));
  };
  auto floatValue = [&](double actual) {
    for (AudioObjectID key : {object, AudioObjectID{0}})
      if (auto it = s.floatOverrides.find({key, sel}); it != s.floatOverrides.end()) return it->second;
    return actual;
  };

  if (object == kAudioObjectSystemObject) {
    if (!global) return done(kAudioHardwareUnknownPropertyError);
    if (sel == kAudioHardwarePropertyDefaultOutputDevice) return done(writeValue<std::uint32_t>(ioDataSize, outData, s.defaultOutput));
    if (sel == kAudioHardwarePropertyTranslatePIDToProcessObject) {
      if (!qualifier || qualifierSize < sizeof(std::int32_t)) return done(kAudioHardwareBadPropertySizeError);
      std::int32_t pid;
      std::memcpy(&pid, qualifier, sizeof pid);
      AudioObjectID result = 0;
      if (auto it = s.processes.find(pid); it != s.processes.end() && (pid != s.config.clientPid || s.clientVisible))
        result = it->second.object;
      return done(writeValue<std::uint32_t>(ioDataSize, outData, result));
    }
    return done(kAudioHardwareUnknownPropertyError);
  }

  if (auto it = s.taps.find(object); it != s.taps.end()) {
    if (!global) return done(kAudioHardwareUnknownPropertyError);
    if (sel == kAudioTapPropertyUID) return readString(it->second->uid);
    if (sel == kAudioTapPropertyFormat) {
      if (s.tapFormatOverride) return done(writeValue(ioDataSize, outData, *s.tapFormatOverride));
      const double rate = s.tapRateLocked();
      if (rate <= 0) return done(kAudioHardwareNotReadyError);
      return done(writeValue(ioDataSize, outData, makeFloatStreamDescription(rate, it->second->description.isMono ? 1 : 2, true)));
    }
    return done(kAudioHardwareUnknownPropertyError);
  }

  if (auto it = s.outputs.find(object); it != s.outputs.end()) {
    const OutputDevice& d = *it->second;
    const bool output = address.mScope == kAudioObjectPropertyScopeOutput;
    if (global) {
      if (sel == kAudioDevicePropertyDeviceIsAlive) return done(writeValue<std::uint32_t>(ioDataSize, outData, d.alive ? 1 : 0));
      if (sel == kAudioDevicePropertyNominalSampleRate) return done(writeValue<double>(ioDataSize, outData, floatValue(d.rate)));
      if (sel == kAudioDevicePropertyDeviceUID) return readString(d.uid);
      if (sel == kAudioObjectPropertyName) return readString(d.name);
      if (sel == kAudioDevicePropertyBufferFrameSize) return done(writeValue<std::uint32_t>(ioDataSize, outData, d.bufferFrames));
    }
    if (output) {
      if (sel == kAudioDevicePropertyLatency) return done(writeValue<std::uint32_t>(ioDataSize, outData, d.latencyFrames));
      if (sel == kAudioDevicePropertySafetyOffset) return done(writeValue<std::uint32_t>(ioDataSize, outData, d.safetyOffsetFrames));
      if (sel == kAudioDevicePropertyStreamConfiguration && d.hasStreamConfiguration) {
        AudioBufferList list{};
        if (d.channels > 0) {
          list.mNumberBuffers = 1;
          list.mBuffers[0].mNumberChannels = d.channels;
        }
        return done(writeValue(ioDataSize, outData, list));
      }
    }
    return done(kAudioHardwareUnknownPropertyError);
  }

  if (auto it = s.aggregates.find(object); it != s.aggregates.end()) {
    const AggregateDevice& d = *it->second;
    const bool input = address.mScope == kAudioObjectPropertyScopeInput;
    if (global) {
      if (sel == kAudioDevicePropertyDeviceIsAlive) return done(writeValue<std::uint32_t>(ioDataSize, outData, 1));
      if (sel == kAudioDevicePropertyNominalSampleRate) return done(writeValue<double>(ioDataSize, outData, floatValue(d.rate)));
      if (sel == kAudioDevicePropertyDeviceUID) return readString(d.uid);
      if (sel == kAudioObjectPropertyName) return readString(d.name);
      if (sel == kAudioDevicePropertyBufferFrameSize) return done(writeValue<std::uint32_t>(ioDataSize, outData, d.io.bufferFrames));
    }
    if (input) {
      if (sel == kAudioDevicePropertyLatency || sel == kAudioDevicePropertySafetyOffset)
        return done(writeValue<std::uint32_t>(ioDataSize, outData, 0));
      if (sel == kAudioDevicePropertyStreamConfiguration) {
        AudioBufferList list{};
        list.mNumberBuffers = 1;
        list.mBuffers[0].mNumberChannels = 2;
        return done(writeValue(ioDataSize, outData, list));
      }
    }
    return done(kAudioHardwareUnknownPropertyError);
  }
  return done(kAudioHardwareBadObjectError);
}

bool Server::hasProperty(AudioObjectID object, const AudioObjectPropertyAddress& address) {
  Impl& s = *impl_;
  std::lock_guard lock(s.state);
  if (address.mElement != kAudioObjectPropertyElementMain) return false;
  const std::uint32_t sel = address.mSelector;
  const bool global = address.mScope == kAudioObjectPropertyScopeGlobal;
  if (object == kAudioObjectSystemObject)
    return global && (sel == kAudioHardwarePropertyDefaultOutputDevice || sel == kAudioHardwarePropertyTranslatePIDToProcessObject);
  if (s.taps.count(object)) return global && (sel == kAudioTapPropertyUID || sel == kAudioTapPropertyFormat);
  const bool deviceGlobal = sel == kAudioDevicePropertyDeviceIsAlive || sel == kAudioDevicePropertyNominalSampleRate ||
                            sel == kAudioDevicePropertyDeviceUID || sel == kAudioObjectPropertyName ||
                            sel == kAudioDevicePropertyBufferFrameSize;
  const bool deviceScoped = sel == kAudioDevicePropertyLatency || sel == kAudioDevicePropertySafetyOffset ||
                            sel == kAudioDevicePropertyStreamConfiguration;
  if (auto it = s.outputs.find(object); it != s.outputs.end()) {
    if (global) return deviceGlobal;
    if (address.mScope != kAudioObjectPropertyScopeOutput || !deviceScoped) return false;
    return sel != kAudioDevicePropertyStreamConfiguration || it->second->hasStreamConfiguration;
  }
  if (s.aggregates.count(object)) return global ? deviceGlobal : (address.mScope == kAudioObjectPropertyScopeInput && deviceScoped);
  return false;
}

// --- listeners ---

OSStatus Server::addPropertyListener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                     dispatch::Executor* queue, AudioObjectPropertyListenerBlock block) {
  Impl& s = *impl_;
  if (auto f = s.fault(Call::addPropertyListener, object, address.mSelector)) return *f;
  const bool wildcard = address.mSelector == kAudioObjectPropertySelectorWildcard;
  OSStatus status = kAudioHardwareNoError;
  {
    std::lock_guard lock(s.state);
    if (!s.objectExistsLocked(object)) status = kAudioHardwareBadObjectError;
  }
  if (status == 0 && !wildcard && !hasProperty(object, address)) status = kAudioHardwareUnknownPropertyError;
  std::lock_guard lock(s.state);
  if (status == 0) {
    auto r = std::make_shared<ListenerReg>();
    r->object = object;
    r->address = address;
    r->queue = queue;
    r->block = std::move(block);
    s.listeners.push_back(std::move(r));
  }
  return s.logLocked(Call::addPropertyListener, object, address.mSelector, status);
}

OSStatus Server::removePropertyListener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                        dispatch::Executor* queue, const AudioObjectPropertyListenerBlock& block) {
  Impl& s = *impl_;
  if (auto f = s.fault(Call::removePropertyListener, object, address.mSelector)) return *f;
  std::shared_ptr<ListenerReg> found;
  {
    std::lock_guard lock(s.state);
    for (auto it = s.listeners.begin(); it != s.listeners.end(); ++it) {
      const ListenerReg& r = **it;
      if (r.object == object && r.address == address && r.queue == queue && r.block == block) {
        found = *it;
        s.listeners.erase(it);
        break;
      }
    }
    s.logLocked(Call::removePropertyListener, object, address.mSelector,
                found ? kAudioHardwareNoError : kAudioHardwareIllegalOperationError);
  }
  if (!found) return kAudioHardwareIllegalOperationError;
  std::unique_lock lock(found->mutex);
  found->removed = true;
  found->idle.wait(lock, [&] { return found->running == 0 || found->runner == std::this_thread::get_id(); });
  return kAudioHardwareNoError;
}

// --- taps ---

OSStatus Server::createProcessTap(const CATapDescription& description, AudioObjectID* outTap) {
  Impl& s = *impl_;
  std::lock_guard lock(s.state);
  if (auto f = s.takeFaultLocked(Call::createProcessTap, 0, 0)) return s.logLocked(Call::createProcessTap, 0, 0, *f);
  if (s.permission.load(std::memory_order_relaxed) == TapPermission::refused)
    return s.logLocked(Call::createProcessTap, 0, 0, s.refusal);
  auto tap = std::make_shared<Tap>();
  tap->id = s.nextObject++;
  tap->description = description;
  tap->uid = description.uuid.empty() ? makeUUIDString() : description.uuid;
  for (const auto& [id, t] : s.taps)
    if (t->uid == tap->uid) return s.logLocked(Call::createProcessTap, 0, 0, kAudioHardwareIllegalOperationError);
  s.taps.emplace(tap->id, tap);
  *outTap = tap->id;
  return s.logLocked(Call::createProcessTap, tap->id, 0, kAudioHardwareNoError);
}

OSStatus Server::destroyProcessTap(AudioObjectID tap) {
  Impl& s = *impl_;
  std::lock_guard lock(s.state);
  if (auto f = s.takeFaultLocked(Call::destroyProcessTap, 0, tap)) return s.logLocked(Call::destroyProcessTap, tap, 0, *f);
  const OSStatus st = s.taps.erase(tap) ? kAudioHardwareNoError : kAudioHardwareBadObjectError;
  return s.logLocked(Call::destroyProcessTap, tap, 0, st);
}

// --- aggregate devices ---

OSStatus Server::createAggregateDevice(const AggregateDeviceDescription& description, AudioObjectID* outDevice) {
  Impl& s = *impl_;
  std::lock_guard lock(s.state);
  auto done = [&](AudioObjectID id, OSStatus st) { return s.logLocked(Call::createAggregateDevice, id, 0, st); };
  if (auto f = s.takeFaultLocked(Call::createAggregateDevice, 0, 0)) return done(0, *f);
  if (!description.is_object()) return done(0, kAudio_ParamError);
  auto d = std::make_shared<AggregateDevice>();
  auto uid = description.find(kAudioAggregateDeviceUIDKey);
  if (uid == description.end() || !uid->is_string() || uid->get<std::string>().empty()) return done(0, kAudio_ParamError);
  d->uid = uid->get<std::string>();
  for (const auto& [id, o] : s.outputs)
    if (o->uid == d->uid) return done(0, kAudioHardwareIllegalOperationError);
  for (const auto& [id, a] : s.aggregates)
    if (a->uid == d->uid) return done(0, kAudioHardwareIllegalOperationError);
  if (auto it = description.find(kAudioAggregateDeviceNameKey); it != description.end()) {
    if (!it->is_string()) return done(0, kAudio_ParamError);
    d->name = it->get<std::string>();
  }
  for (const char* key : {kAudioAggregateDeviceIsPrivateKey, kAudioAggregateDeviceTapAutoStartKey}) {
    auto it = description.find(key);
    if (it == description.end()) continue;
    if (!it->is_boolean()) return done(0, kAudio_ParamError);
    (std::strcmp(key, kAudioAggregateDeviceIsPrivateKey) == 0 ? d->isPrivate : d->tapAutoStart) = it->get<bool>();
  }
  if (auto it = description.find(kAudioAggregateDeviceTapListKey); it != description.end()) {
    if (!it->is_array()) return done(0, kAudio_ParamError);
    for (const auto& entry : *it) {
      auto tuid = entry.is_object() ? entry.find(kAudioSubTapUIDKey) : entry.end();
      if (!entry.is_object() || tuid == entry.end() || !tuid->is_string()) return done(0, kAudio_ParamError);
      const std::string t = tuid->get<std::string>();
      bool known = false;
      for (const auto& [id, tap] : s.taps) known = known || tap->uid == t;
      if (!known) return done(0, kAudioHardwareBadObjectError);
      d->tapUIDs.push_back(t);
    }
  }
  const double rate = s.tapRateLocked();
  d->rate = rate > 0 ? rate : 48000;
  d->io = s.aggregateConfig;
  d->id = s.nextObject++;
  s.aggregates.emplace(d->id, d);
  *outDevice = d->id;
  return done(d->id, kAudioHardwareNoError);
}

OSStatus Server::destroyAggregateDevice(AudioObjectID device) {
  Impl& s = *impl_;
  if (auto f = s.fault(Call::destroyAggregateDevice, device)) return *f;
  std::lock_guard c(s.control);
  std::shared_ptr<AggregateDevice> d;
  {
    std::lock_guard lock(s.state);
    auto it = s.aggregates.find(device);
    if (it == s.aggregates.end()) return s.logLocked(Call::destroyAggregateDevice, device, 0, kAudioHardwareBadObjectError);
    d = it->second;
    if (d->onIOThread()) return s.logLocked(Call::destroyAggregateDevice, device, 0, kAudioHardwareIllegalOperationError);
  }
  s.stopIO(*d);  // joins the IO thread: no callback is in flight afterwards
  std::lock_guard lock(s.state);
  s.aggregates.erase(device);
  return s.logLocked(Call::destroyAggregateDevice, device, 0, kAudioHardwareNoError);
}

// --- IO procedures ---

OSStatus Server::createIOProcID(AudioObjectID device, AudioDeviceIOProc proc, void* clientData, AudioDeviceIOProcID* outID) {
  Impl& s = *impl_;
  std::lock_guard lock(s.state);
  auto done = [&](OSStatus st) { return s.logLocked(Call::createIOProcID, device, 0, st); };
  if (auto f = s.takeFaultLocked(Call::createIOProcID, 0, device)) return done(*f);
  Device* d = s.deviceLocked(device);
  if (!d) return done(kAudioHardwareBadDeviceError);
  for (ProcSlot& slot : d->procs) {
    if (slot.state.load(std::memory_order_relaxed) != kProcFree) continue;
    slot.fn = proc;
    slot.client = clientData;
    slot.id = s.nextProcID++;
    slot.state.store(kProcCreated, std::memory_order_release);
    *outID = reinterpret_cast<AudioDeviceIOProcID>(slot.id);
    return done(kAudioHardwareNoError);
  }
  return done(kAudioHardwareIllegalOperationError);
}

OSStatus Server::destroyIOProcID(AudioObjectID device, AudioDeviceIOProcID id) {
  Impl& s = *impl_;
  std::shared_ptr<Device> d;
  ProcSlot* slot = nullptr;
  {
    std::lock_guard lock(s.state);
    auto done = [&](OSStatus st) { return s.logLocked(Call::destroyIOProcID, device, 0, st); };
    if (auto f = s.takeFaultLocked(Call::destroyIOProcID, 0, device)) return done(*f);
    d = s.deviceShared(device);
    if (!d) return done(kAudioHardwareBadDeviceError);
    slot = s.slotLocked(*d, id);
    if (!slot) return done(kAudioHardwareIllegalOperationError);
    slot->state.store(kProcDestroying, std::memory_order_seq_cst);
  }
  d->waitForCycle();
  std::lock_guard lock(s.state);
  slot->fn = nullptr;
  slot->client = nullptr;
  slot->id = 0;
  slot->state.store(kProcFree, std::memory_order_release);
  return s.logLocked(Call::destroyIOProcID, device, 0, kAudioHardwareNoError);
}

OSStatus Server::deviceStart(AudioObjectID device, AudioDeviceIOProcID id) {
  Impl& s = *impl_;
  if (auto f = s.fault(Call::deviceStart, device)) return *f;
  std::lock_guard c(s.control);
  std::shared_ptr<Device> d;
  {
    std::lock_guard lock(s.state);
    d = s.deviceShared(device);
    if (!d) return s.logLocked(Call::deviceStart, device, 0, kAudioHardwareBadDeviceError);
    if (id) {
      ProcSlot* slot = s.slotLocked(*d, id);
      if (!slot) return s.logLocked(Call::deviceStart, device, 0, kAudioHardwareIllegalOperationError);
      slot->state.store(kProcStarted, std::memory_order_seq_cst);
    }
  }
  if (auto agg = std::dynamic_pointer_cast<AggregateDevice>(d); agg && id && !agg->running) {
    std::uint64_t tappedPeriod = 0;
    {
      std::lock_guard lock(s.state);
      if (auto it = s.outputs.find(s.defaultOutput); it != s.outputs.end())
        tappedPeriod = framesToNs(it->second->bufferFrames, it->second->rate);
    }
    agg->delayNs = framesToNs(agg->io.bufferFrames, agg->rate) + tappedPeriod;
    s.startIO(agg, s.nowNs() + agg->delayNs);
  }
  return s.record(Call::deviceStart, device, 0, kAudioHardwareNoError);
}

OSStatus Server::deviceStop(AudioObjectID device, AudioDeviceIOProcID id) {
  Impl& s = *impl_;
  if (auto f = s.fault(Call::deviceStop, device)) return *f;
  std::shared_ptr<Device> d;
  bool anyStarted = false;
  {
    std::lock_guard lock(s.state);
    d = s.deviceShared(device);
    if (!d) return s.logLocked(Call::deviceStop, device, 0, kAudioHardwareBadDeviceError);
    if (id) {
      ProcSlot* slot = s.slotLocked(*d, id);
      if (!slot) return s.logLocked(Call::deviceStop, device, 0, kAudioHardwareIllegalOperationError);
      if (slot->state.load(std::memory_order_relaxed) == kProcStarted) slot->state.store(kProcCreated, std::memory_order_seq_cst);
    }
    for (const ProcSlot& slot : d->procs) anyStarted = anyStarted || slot.state.load(std::memory_order_relaxed) == kProcStarted;
  }
  d->waitForCycle();
  // An aggregate without started procedures stops its IO thread (not from that thread itself).
  if (auto agg = std::dynamic_pointer_cast<AggregateDevice>(d); agg && !anyStarted && !agg->onIOThread()) {
    std::lock_guard c(s.control);
    bool still = false;
    {
      std::lock_guard lock(s.state);
      for (const ProcSlot& slot : agg->procs) still = still || slot.state.load(std::memory_order_relaxed) == kProcStarted;
    }
    if (!still) s.stopIO(*agg);
  }
  return s.record(Call::deviceStop, device, 0, kAudioHardwareNoError);
}

}  // namespace simaudio
