// Property listeners of a backend: registered blocks, each call posted to the listener's queue
// (or the backend's own when the caller gave none), and removal that waits for a call in flight
// on another thread (never for one on the remover's own thread, which would wait for itself).
//
// The registry's mutex is a leaf: notify() may be called with a backend's own locks held, and no
// member takes one of them.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "coreaudio/types.h"

namespace dispatch {
class Executor;
}

namespace ca::detail {

class ListenerRegistry {
 public:
  explicit ListenerRegistry(dispatch::Executor& fallbackQueue) : fallback_(fallbackQueue) {}

  void add(ca::AudioObjectID object, const ca::AudioObjectPropertyAddress& address, dispatch::Executor* queue,
           ca::AudioObjectPropertyListenerBlock block);
  // Removes the registration that matches exactly and waits for its call in flight, if any, and
  // for a notify() still handing one to its queue (so the caller may destroy the queue once this
  // returns). False when there is none.
  bool remove(ca::AudioObjectID object, const ca::AudioObjectPropertyAddress& address, dispatch::Executor* queue,
              const ca::AudioObjectPropertyListenerBlock& block);
  // Posts one call to every listener of (object, selector, scope), wildcards included.
  void notify(ca::AudioObjectID object, ca::AudioObjectPropertySelector selector, ca::AudioObjectPropertyScope scope);
  std::size_t size() const;

 private:
  struct Registration {
    ca::AudioObjectID object = 0;
    ca::AudioObjectPropertyAddress address;
    dispatch::Executor* queue = nullptr;
    ca::AudioObjectPropertyListenerBlock block;

    std::mutex mutex;
    std::condition_variable idle;
    bool removed = false;
    int running = 0;
    std::thread::id runner;
    int posting = 0;  // notify() handing a call to the queue: the queue must outlive that
    std::thread::id poster;
  };

  dispatch::Executor& fallback_;
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<Registration>> registrations_;
};

}  // namespace ca::detail
