/*
 * Delivers property changes to registered blocks and lets a remover wait until its block is
 * finished with. notify() collects matches under the registry's mutex and posts after releasing
 * it; each posted task shares ownership of its registration, which can therefore outlive its place
 * in the list. The registration's own mutex guards `removed` and the two counts: notify() and the
 * task check the flag before raising a count, and remove() sets it before waiting for them.
 */
#include "listener_registry.h"

#include "dispatch/executor.h"

namespace ca::detail {

using namespace ca;

void ListenerRegistry::add(AudioObjectID object, const AudioObjectPropertyAddress& address, dispatch::Executor* queue,
                    AudioObjectPropertyListenerBlock block) {
  auto r = std::make_shared<Registration>();
  r->object = object;
  r->address = address;
  r->queue = queue;
  r->block = std::move(block);
  std::lock_guard lock(mutex_);
  registrations_.push_back(std::move(r));
}

bool ListenerRegistry::remove(AudioObjectID object, const AudioObjectPropertyAddress& address, dispatch::Executor* queue,
                       const AudioObjectPropertyListenerBlock& block) {
  std::shared_ptr<Registration> found;
  {
    std::lock_guard lock(mutex_);
    for (auto it = registrations_.begin(); it != registrations_.end(); ++it) {
      const Registration& r = **it;
      // Duplicates are allowed; one call takes out the earliest match only.
      if (r.object == object && r.address == address && r.queue == queue && r.block == block) {
        found = *it;
        registrations_.erase(it);
        break;
      }
    }
  }
  // A second remover of the same registration gets false at once, without waiting for a call in
  // flight.
  if (!found) return false;
  std::unique_lock lock(found->mutex);
  found->removed = true;
  const auto self = std::this_thread::get_id();
  // A block removing itself finds running at 1 with itself as runner and passes. The poster test
  // does the same for a queue that runs the task inside post().
  found->idle.wait(lock, [&] {
    return (found->running == 0 || found->runner == self) && (found->posting == 0 || found->poster == self);
  });
  return true;
}

void ListenerRegistry::notify(AudioObjectID object, AudioObjectPropertySelector selector, AudioObjectPropertyScope scope) {
  std::vector<std::shared_ptr<Registration>> hits;
  {
    std::lock_guard lock(mutex_);
    for (const auto& r : registrations_) {
      // The element is not compared, and wildcards count only on the registration's side.
      if (r->object != object) continue;
      if (r->address.mSelector != selector && r->address.mSelector != kAudioObjectPropertySelectorWildcard) continue;
      if (r->address.mScope != scope && r->address.mScope != kAudioObjectPropertyScopeWildcard) continue;
      hits.push_back(r);
    }
  }
  const AudioObjectPropertyAddress changed{selector, scope, kAudioObjectPropertyElementMain};
  for (auto& r : hits) {
    // A registration removed meanwhile gets nothing, and one being posted for holds its remover
    // until the queue has the call: a remover may destroy the queue as soon as it returns.
    {
      std::lock_guard lock(r->mutex);
      if (r->removed) continue;
      ++r->posting;
      r->poster = std::this_thread::get_id();
    }
    dispatch::Executor& queue = r->queue ? *r->queue : fallback_;
    queue.post([r, changed] {
      {
        // Checked again because removal may fall between post and run. The lock is dropped before
        // the block runs, so the block can call remove() on itself.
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
    std::lock_guard lock(r->mutex);
    --r->posting;
    r->idle.notify_all();
  }
}

std::size_t ListenerRegistry::size() const {
  std::lock_guard lock(mutex_);
  return registrations_.size();
}

}  // namespace ca::detail
