// The object tables: lookups, process taps, aggregate devices and IO procedures.
#include <algorithm>
#include <cstring>

#include "server_impl.h"

namespace simaudio {

using namespace ca;
using namespace detail;

// --- lookups (state lock held) ---

Device* Server::Impl::deviceLocked(AudioObjectID id) {
  // The raw pointer is good only under the state lock, since an aggregate can be erased once it is
  // released. Code that goes on without the lock uses deviceShared(), whose reference keeps the
  // device and its slots alive.
  if (auto it = outputs.find(id); it != outputs.end()) return it->second.get();
  if (auto it = aggregates.find(id); it != aggregates.end()) return it->second.get();
  return nullptr;
}

std::shared_ptr<Device> Server::Impl::deviceShared(AudioObjectID id) {
  if (auto it = outputs.find(id); it != outputs.end()) return it->second;
  if (auto it = aggregates.find(id); it != aggregates.end()) return it->second;
  return nullptr;
}

bool Server::Impl::objectExistsLocked(AudioObjectID id) const {
  return id == kAudioObjectSystemObject || outputs.count(id) || aggregates.count(id) || taps.count(id);
}

ProcSlot* Server::Impl::slotLocked(Device& d, AudioDeviceIOProcID id) {
  const auto raw = reinterpret_cast<std::uintptr_t>(id);
  // Relies on the order of ProcState: created and started pass, free and destroying do not. A
  // second destroy of the same ID therefore finds nothing, even while the first is still waiting.
  for (auto& s : d.procs)
    if (s.id == raw && s.state.load(std::memory_order_relaxed) >= kProcCreated) return &s;
  return nullptr;
}

// Taps have no rate of their own: they follow the default output. Returns 0 when there is none,
// which callers must check for.
double Server::Impl::tapRateLocked() const {
  if (auto it = outputs.find(defaultOutput); it != outputs.end()) return it->second->rate;
  return 0;
}

bool Server::Impl::tapMutedLocked(const Tap& tap) const {
  switch (tap.description.muteBehavior) {
    case CATapMuteBehavior::CATapUnmuted: return false;
    case CATapMuteBehavior::CATapMuted: return true;
    case CATapMuteBehavior::CATapMutedWhenTapped:
      // Creating an aggregate over the tap is not enough to mute; `consuming` is set by startIO()
      // and cleared by stopIO(), so the mute lasts only while the aggregate's IO runs.
      for (const auto& [id, a] : aggregates)
        if (a->consuming.load(std::memory_order_relaxed) &&
            std::find(a->tapUIDs.begin(), a->tapUIDs.end(), tap.uid) != a->tapUIDs.end())
          return true;
      return false;
  }
  return false;
}

// One muting tap that hears the process is enough. An exclusive tap hears every process it does
// not list, so with an empty list it silences all of them.
bool Server::Impl::silencedLocked(AudioObjectID process) const {
  for (const auto& [id, tap] : taps)
    if (tap->hears(process) && tapMutedLocked(*tap)) return true;
  return false;
}

AudioObjectID Server::Impl::clientObjectLocked() const {
  auto it = processes.find(config.clientPid);
  return it == processes.end() ? 0 : it->second.object;
}

// Lets the caller pass over one device, even if it is still alive; 0 means that no other live
// output exists.
AudioObjectID Server::Impl::pickDefaultLocked(AudioObjectID except) const {
  for (const auto& [id, d] : outputs)
    if (id != except && d->alive) return id;
  return 0;
}

void Server::Impl::syncConvertersLocked() {
  const double from = tapRateLocked();
  for (auto& [id, a] : aggregates) {
    // Without drift compensation, a usable tap rate or a rate difference there is nothing to
    // convert. Written as !(from > 0) so that NaN is caught as well as 0.
    if (!a->drift || !(from > 0) || from == a->rate) {
      a->converter.reset();
      continue;
    }
    // A converter with the right input rate is kept, with the signal history it holds; the output
    // rate needs no check because a->rate is fixed at creation. With an aggregate at 48000, a tap
    // rate going from 48000 to 44100 creates a converter, a second call at 44100 keeps it, and a
    // return to 48000 drops it.
    if (a->converter && a->converter->inRate() == from) continue;
    a->converter = audiodsp::StreamResampler::create(from, a->rate, 2, audiodsp::ResamplerQuality::high);
    // The new converter begins its own timeline, so the anchor of the previous one must not carry
    // over.
    a->converterStarted = false;
  }
}

// --- taps ---

OSStatus Server::createProcessTap(const CATapDescription& description, AudioObjectID* outTap) {
  Impl& s = *impl_;
  std::lock_guard lock(s.state);
  // An injected fault comes before the permission check, so it wins even when permission is
  // refused. The object is 0 because the tap has no ID yet.
  if (auto f = s.takeFaultLocked(Call::createProcessTap, 0, 0)) return s.logLocked(Call::createProcessTap, 0, 0, *f);
  if (s.permission.load(std::memory_order_relaxed) == TapPermission::refused)
    return s.logLocked(Call::createProcessTap, 0, 0, s.refusal);
  auto tap = std::make_shared<Tap>();
  tap->id = s.nextObject++;
  tap->description = description;
  tap->uid = description.uuid.empty() ? makeUUIDString() : description.uuid;
  // Two taps may not share a UID, since aggregates refer to taps by it. The object ID is already
  // taken by then: if a duplicate uses up 40, the next object gets 41.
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
  // erase() returns the number of entries removed, so an unknown ID or a second destroy gives the
  // bad-object status. Aggregates hold UIDs, not the tap itself, and keep the UID in their list.
  const OSStatus st = s.taps.erase(tap) ? kAudioHardwareNoError : kAudioHardwareBadObjectError;
  return s.logLocked(Call::destroyProcessTap, tap, 0, st);
}

// --- aggregate devices ---

OSStatus Server::createAggregateDevice(const AggregateDeviceDescription& description, AudioObjectID* outDevice) {
  Impl& s = *impl_;
  std::lock_guard lock(s.state);
  // Logs and returns in one step. Failures pass 0, as the device gets its ID only after all
  // checks.
  auto done = [&](AudioObjectID id, OSStatus st) { return s.logLocked(Call::createAggregateDevice, id, 0, st); };
  if (auto f = s.takeFaultLocked(Call::createAggregateDevice, 0, 0)) return done(0, *f);
  if (!description.is_object()) return done(0, kAudio_ParamError);
  // Stays local until it is put in the table at the end, so a return from any check below leaves
  // no half-built device behind.
  auto d = std::make_shared<AggregateDevice>();
  auto uid = description.find(kAudioAggregateDeviceUIDKey);
  if (uid == description.end() || !uid->is_string() || uid->get<std::string>().empty()) return done(0, kAudio_ParamError);
  d->uid = uid->get<std::string>();
  // The UID must be unique among outputs and aggregates together.
  for (const auto& [id, o] : s.outputs)
    if (o->uid == d->uid) return done(0, kAudioHardwareIllegalOperationError);
  for (const auto& [id, a] : s.aggregates)
    if (a->uid == d->uid) return done(0, kAudioHardwareIllegalOperationError);
  if (auto it = description.find(kAudioAggregateDeviceNameKey); it != description.end()) {
    if (!it->is_string()) return done(0, kAudio_ParamError);
    d->name = it->get<std::string>();
  }
  // A missing key leaves the flag false; a present one must be a real boolean, so the number 1 is
  // rejected.
  for (const char* key : {kAudioAggregateDeviceIsPrivateKey, kAudioAggregateDeviceTapAutoStartKey}) {
    auto it = description.find(key);
    if (it == description.end()) continue;
    if (!it->is_boolean()) return done(0, kAudio_ParamError);
    (std::strcmp(key, kAudioAggregateDeviceIsPrivateKey) == 0 ? d->isPrivate : d->tapAutoStart) = it->get<bool>();
  }
  if (auto it = description.find(kAudioAggregateDeviceTapListKey); it != description.end()) {
    if (!it->is_array()) return done(0, kAudio_ParamError);
    for (const auto& entry : *it) {
      // find() is called only on objects; the next line tests is_object() again before it looks at
      // the iterator.
      auto tuid = entry.is_object() ? entry.find(kAudioSubTapUIDKey) : entry.end();
      if (!entry.is_object() || tuid == entry.end() || !tuid->is_string()) return done(0, kAudio_ParamError);
      if (auto drift = entry.find(kAudioSubTapDriftCompensationKey); drift != entry.end()) {
        if (!drift->is_boolean()) return done(0, kAudio_ParamError);
        // Drift compensation belongs to the whole device: one tap that asks for it turns it on for
        // all.
        d->drift = d->drift || drift->get<bool>();
      }
      const std::string t = tuid->get<std::string>();
      // Every listed tap must exist already, so taps are created before the aggregate. A missing
      // list is accepted and gives a device without taps.
      bool known = false;
      for (const auto& [id, tap] : s.taps) known = known || tap->uid == t;
      if (!known) return done(0, kAudioHardwareBadObjectError);
      d->tapUIDs.push_back(t);
    }
  }
  const double rate = s.tapRateLocked();
  // Fixed here for the life of the device; 48000 applies when no default output supplies a rate.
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
  // The control lock is taken before the state lock, as in deviceStart(). Holding it to the end
  // keeps deviceStart() from restarting the IO thread between the stop and the erase.
  std::lock_guard c(s.control);
  std::shared_ptr<AggregateDevice> d;
  {
    std::lock_guard lock(s.state);
    auto it = s.aggregates.find(device);
    if (it == s.aggregates.end()) return s.logLocked(Call::destroyAggregateDevice, device, 0, kAudioHardwareBadObjectError);
    d = it->second;
    // stopIO() joins the IO thread, and a thread cannot join itself, so a destroy from inside the
    // device's own IO procedure is refused.
    if (d->onIOThread()) return s.logLocked(Call::destroyAggregateDevice, device, 0, kAudioHardwareIllegalOperationError);
  }
  // Called with the state lock released, because stopIO() takes it to clear `consuming`.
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
    // A slot in kProcDestroying is passed over too, as the IO thread may still be using its old
    // function.
    if (slot.state.load(std::memory_order_relaxed) != kProcFree) continue;
    slot.fn = proc;
    slot.client = clientData;
    // IDs come from a counter rather than the slot's position, so an old ID does not match a
    // procedure that later reuses the slot.
    slot.id = s.nextProcID++;
    // Stored last with release, so a thread that acquires this state also sees the function and
    // client data. The procedure is not called until deviceStart() moves it on to kProcStarted.
    slot.state.store(kProcCreated, std::memory_order_release);
    *outID = reinterpret_cast<AudioDeviceIOProcID>(slot.id);
    return done(kAudioHardwareNoError);
  }
  // All kMaxProcsPerDevice slots are taken: with 16 in use, the 17th request ends here.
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
    // Hides the slot from slotLocked() while still keeping createIOProcID() from reusing it.
    slot->state.store(kProcDestroying, std::memory_order_seq_cst);
  }
  // Waits without the state lock, so a procedure still running can call the server and finish. On
  // the device's own IO thread it returns at once, which lets a procedure destroy itself.
  d->waitForCycle();
  std::lock_guard lock(s.state);
  // The pointer is still valid after the gap between the locks: `d` keeps the device alive and its
  // slots are a fixed array.
  slot->fn = nullptr;
  slot->client = nullptr;
  slot->id = 0;
  // Must come last, since from here on a new procedure can claim the slot.
  slot->state.store(kProcFree, std::memory_order_release);
  return s.logLocked(Call::destroyIOProcID, device, 0, kAudioHardwareNoError);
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
  for (const auto& [id, a] : impl_->aggregates) {
    AggregateInfo info;
    info.id = id;
    info.uid = a->uid;
    info.name = a->name;
    info.isPrivate = a->isPrivate;
    info.tapAutoStart = a->tapAutoStart;
    info.tapUIDs = a->tapUIDs;
    // Read from `consuming` because Device::running belongs to the control lock, which is not held
    // here.
    info.running = a->consuming.load(std::memory_order_relaxed);
    info.rate = a->rate;
    // The IO side can advance these counters during the copy, so the three need not describe the
    // same instant.
    info.underruns = a->underruns.load(std::memory_order_relaxed);
    info.overruns = a->overruns.load(std::memory_order_relaxed);
    info.droppedFrames = a->droppedFrames.load(std::memory_order_relaxed);
    out.push_back(std::move(info));
  }
  return out;
}

}  // namespace simaudio
