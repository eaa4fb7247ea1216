// Property listeners: registration (checked against the simulated objects and logged), removal
// that waits for a call in flight, and the change notifications posted to each listener's queue.
#include "server_impl.h"

namespace simaudio {

using namespace ca;

void Server::Impl::notify(AudioObjectID object, AudioObjectPropertySelector selector, AudioObjectPropertyScope scope) {
  listeners->notify(object, selector, scope);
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
  if (status == 0) s.listeners->add(object, address, queue, std::move(block));
  return s.logLocked(Call::addPropertyListener, object, address.mSelector, status);
}

OSStatus Server::removePropertyListener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                        dispatch::Executor* queue, const AudioObjectPropertyListenerBlock& block) {
  Impl& s = *impl_;
  if (auto f = s.fault(Call::removePropertyListener, object, address.mSelector)) return *f;
  // Waits (without the server's lock) for a call in flight on another thread.
  const bool found = s.listeners->remove(object, address, queue, block);
  std::lock_guard lock(s.state);
  return s.logLocked(Call::removePropertyListener, object, address.mSelector,
                     found ? kAudioHardwareNoError : kAudioHardwareIllegalOperationError);
}

std::size_t Server::listenerCount() const { return impl_->listeners->size(); }

}  // namespace simaudio
