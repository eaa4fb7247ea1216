// Creation, the driver's device calls, sources, sinks, observation and time.
#include <algorithm>

#include "server_impl.h"

namespace simaudio {

using namespace ca;
using namespace detail;

namespace {
__extension__ typedef unsigned __int128 Wide;
}

Server::Impl::Impl(Config c) : config(std::move(c)) {
  if (config.hostTicksPerSecond == 0) config.hostTicksPerSecond = kNanosPerSecond;
  // A driver handed in forces virtual time, whatever clock mode the config asked for. Its clock is
  // then used and config.manualClock is ignored.
  if (config.driver) config.clock = ClockMode::manual;
  if (config.clock == ClockMode::manual) {
    driver = config.driver;
    if (!driver) {
      dispatch::VirtualTimeDriver::Options options;
      options.clock = config.manualClock;
      ownDriver = std::make_unique<dispatch::VirtualTimeDriver>(options);
      driver = ownDriver.get();
    }
    time = driver;
    manualClock = driver->sharedClock();
    clock = manualClock;
    pacer = std::make_unique<ManualPacer>(*driver, manualClock);
  } else {
    time = &dispatch::systemTime();
    clock = std::shared_ptr<const dispatch::Clock>(&dispatch::systemClock(), [](const dispatch::Clock*) {});
    pacer = std::make_unique<RealtimePacer>(*clock);
  }
  notifyQueue = std::make_unique<dispatch::SerialQueue>("sim-audio-notifications", dispatch::Priority::userInitiated, *time);
  listeners.emplace(*notifyQueue);
  // The client gets a process entry with no player. That missing player is what tells it from a
  // source: outputCycle() does not render it and removeSource() refuses its pid.
  Process client;
  client.pid = config.clientPid;
  client.object = nextObject++;
  processes.emplace(client.pid, std::move(client));
}

Server::Impl::~Impl() = default;

std::uint64_t Server::Impl::ticks(std::uint64_t ns) const {
  const std::uint64_t tps = config.hostTicksPerSecond;
  // The product needs more than 64 bits: at 24,000,000 ticks per second it would overflow after
  // about 768 s of host time. The division rounds down; 1,000 ns at that rate give 24 ticks.
  return tps == kNanosPerSecond ? ns : static_cast<std::uint64_t>(static_cast<Wide>(ns) * tps / kNanosPerSecond);
}

std::shared_ptr<Server> Server::create(Config config) { return std::shared_ptr<Server>(new Server(std::move(config))); }

Server::Server(Config config) : impl_(std::make_unique<Impl>(std::move(config))) {}

Server::~Server() {
  // IO is stopped while impl_ is still whole, and without the state lock: a cycle takes that lock
  // itself, so waiting for one with it held could deadlock.
  std::lock_guard c(impl_->control);
  for (auto& [id, d] : impl_->aggregates) impl_->stopIO(*d);
  for (auto& [id, d] : impl_->outputs) impl_->stopIO(*d);
}

// --- devices ---

AudioObjectID Server::addOutputDevice(OutputDeviceSpec setup) {
  Impl& s = *impl_;
  // Lock order is control first, then state. Control keeps other additions and removals out for
  // the whole call, while state is released before IO starts.
  std::lock_guard c(s.control);
  auto d = std::make_shared<OutputDevice>();
  bool becameDefault = false;
  {
    std::lock_guard lock(s.state);
    d->id = s.nextObject++;
    d->uid = setup.uid.empty() ? "sim-output-" + std::to_string(d->id) : setup.uid;
    d->name = setup.name.empty() ? "Simulated Output " + std::to_string(d->id) : setup.name;
    d->rate = setup.sampleRate;
    // A request for 0 frames becomes 1, so that a cycle moves the frame counter on; the upper
    // bound matches the scratch a source gets in addSource().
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
      // Taps are fed from the default output at its rate, and feedAggregate() drops frames when a
      // converter expects another one. Hence the converters are brought in line under the same
      // lock as the switch.
      s.syncConvertersLocked();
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
    s.syncConvertersLocked();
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
  // The IO thread reads both without a lock, so they change while it is stopped.
  if (!impl_->reconfigure(device, [&](OutputDevice& d) {
        d.latencyFrames = latencyFrames;
        d.safetyOffsetFrames = safetyOffsetFrames;
      }))
    return;
  impl_->notify(device, kAudioDevicePropertyLatency, kAudioObjectPropertyScopeOutput);
  impl_->notify(device, kAudioDevicePropertySafetyOffset, kAudioObjectPropertyScopeOutput);
}

void Server::setStreamConfiguration(AudioObjectID device, std::uint32_t channels) {
  // 0 is allowed: the device then runs its cycles with no buffers for the IO procedures and
  // nothing mixed for the sink.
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
  // The change runs under the state lock, so the default moves together with the alive flag.
  // Losing the default device asks pickDefaultLocked() for another; a revived device takes over
  // when there is no default (0).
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
      // The shared pointer keeps the device alive after it leaves the map. Between the two state
      // locks the control lock bars another removal.
      d = it->second;
    }
    // The state lock is free here because the running cycle may need it to finish.
    s.stopIO(*d);
    std::lock_guard lock(s.state);
    d->alive = false;
    s.outputs.erase(device);
    if (s.defaultOutput == device) {
      s.defaultOutput = s.pickDefaultLocked(device);
      defaultChanged = true;
      s.syncConvertersLocked();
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
  // Built before the lock is taken, so IO cycles are not held up meanwhile. On failure the result
  // is 0, which cannot be a source's pid as those start at 8,388,608.
  auto player = SourcePlayer::create(setup, error);
  if (!player) return 0;
  std::lock_guard lock(impl_->state);
  Process p;
  // Simulated processes get pids no real process of ours has: above the usual pid_max.
  std::int32_t pid = 1 << 23;
  while (impl_->processes.count(pid)) ++pid;
  // A freed pid is handed out again, an object ID is not: after removing source 8,388,608 the next
  // one gets that pid but a fresh object.
  p.pid = pid;
  p.object = impl_->nextObject++;
  p.player = std::move(player);
  // Stereo room for the largest cycle; outputCycle() caps its frames at the same limit.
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
  // Unlike the pid translation property, this ignores clientVisible and returns the client's
  // object even when hidden.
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
  // The channel count is taken once, at the start. Cycles write to the sink under this same lock,
  // so recording starts between two writes.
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
  // False for an unknown device as well as a failed open. The file gets the rate and channels of
  // this moment.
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

std::uint64_t Server::deviceFrameCounter(AudioObjectID device) const {
  std::lock_guard lock(impl_->state);
  Device* d = impl_->deviceLocked(device);
  // For an output this is the first frame of its next cycle. The counter moves on for late cycles
  // too, which reach the sink as null.
  return d ? d->frameCounter.load(std::memory_order_relaxed) : 0;
}

// --- time ---

ClockMode Server::clockMode() const { return impl_->config.clock; }

std::uint64_t Server::hostNowNs() const { return impl_->nowNs(); }

void Server::advance(std::chrono::nanoseconds d) {
  // Does nothing in real time, where there is no driver. No lock is held: firing a turn blocks
  // until the cycle has ended, and that cycle needs the state lock.
  if (impl_->driver) impl_->driver->advance(d);
}

dispatch::VirtualTimeDriver* Server::driver() const { return impl_->driver; }

dispatch::TimeSource& Server::timeSource() const { return *impl_->time; }

std::shared_ptr<const dispatch::Clock> Server::hostClock() const { return impl_->clock; }

std::uint64_t Server::hostTicksPerSecond() const { return impl_->config.hostTicksPerSecond; }

}  // namespace simaudio
