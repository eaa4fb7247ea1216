// Property listeners: registration, removal that waits for a call in flight, and the change
// notifications posted to each listener's queue.
#include "server_impl.h"

namespace simaudio {

using namespace ca;
using detail::ListenerReg;

namespace {
bool scopeMatches(AudioObjectPropertyScope listener, AudioObjectPropertyScope changed) {
  return listener == changed || listener == kAudioObjectPropertyScopeWildcard;
}
}  // namespace

void Server::Impl::notify(AudioObjectID object, AudioObjectPropertySelector selector, AudioObjectPropertyScope scope) {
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
    dispatch::Executor& queue = r->queue ? *r->queue : static_cast<dispatch::Executor&>(*notifyQueue);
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

std::size_t Server::listenerCount() const {
  std::lock_guard lock(impl_->state);
  return impl_->listeners.size();
}

}  // namespace simaudio
