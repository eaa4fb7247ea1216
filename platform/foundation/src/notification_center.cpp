/*
 * Delivers named notifications to registered callbacks, either directly on the posting thread or
 * through an executor. Posting copies the matching observers under the center's mutex and calls
 * them after releasing it, so callbacks may add, remove or post themselves. Each observer has its
 * own mutex and a list of running threads, which lets removal wait for callbacks in progress
 * elsewhere.
 */
#include "foundation/notification_center.h"

#include <algorithm>
#include <thread>

namespace foundation {

// One registration. `active` counts callbacks running right now and the threads they run on,
// so removal can wait for the ones on other threads without waiting for its own.
struct NotificationCenter::Observer {
  ObserverToken token = 0;
  std::string name;
  const void* object = nullptr;
  dispatch::Executor* executor = nullptr;
  Callback callback;

  std::mutex mutex;
  std::condition_variable idle;
  bool removed = false;
  // Holds one entry per running call, so a thread appears twice when a callback posts and reaches
  // itself again.
  std::vector<std::thread::id> running;

  void deliver(const Notification& n) {
    {
      // Checking `removed` and joining `running` under one lock means retire() either stops this
      // call or waits for it.
      std::lock_guard lock(mutex);
      if (removed) return;
      running.push_back(std::this_thread::get_id());
    }
    struct Done {
      Observer* o;
      ~Done() {
        std::lock_guard lock(o->mutex);
        // Erases a single entry, so the end of a nested call leaves the outer one registered. The
        // destructor also runs if the callback throws.
        o->running.erase(std::find(o->running.begin(), o->running.end(), std::this_thread::get_id()));
        o->idle.notify_all();
      }
    } done{this};
    callback(n);
  }

  // Once this returns, no other thread is inside the callback and later deliveries do nothing.
  // Entries of the calling thread are excused, or a callback removing itself would wait forever.
  void retire() {
    std::unique_lock lock(mutex);
    removed = true;
    const auto self = std::this_thread::get_id();
    idle.wait(lock, [&] { return std::all_of(running.begin(), running.end(), [&](auto id) { return id == self; }); });
  }
};

NotificationCenter& NotificationCenter::defaultCenter() {
  static NotificationCenter center;
  return center;
}

ObserverToken NotificationCenter::addObserver(std::string name, const void* object, dispatch::Executor* executor, Callback callback) {
  auto o = std::make_shared<Observer>();
  o->name = std::move(name);
  o->object = object;
  o->executor = executor;
  o->callback = std::move(callback);
  std::lock_guard lock(mutex_);
  o->token = nextToken_++;
  observers_.push_back(o);
  return o->token;
}

void NotificationCenter::removeObserver(ObserverToken token) {
  std::shared_ptr<Observer> found;
  {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(observers_.begin(), observers_.end(), [token](const auto& o) { return o->token == token; });
    // An unknown or already removed token returns at once, without waiting for callbacks.
    if (it == observers_.end()) return;
    found = *it;
    observers_.erase(it);
  }
  // Runs after mutex_ is released, because a callback being waited for may need that mutex to
  // finish.
  found->retire();
}

void NotificationCenter::post(const Notification& notification) {
  std::vector<std::shared_ptr<Observer>> matching;
  {
    std::lock_guard lock(mutex_);
    for (const auto& o : observers_) {
      if (o->name == notification.name && (o->object == nullptr || o->object == notification.object)) matching.push_back(o);
    }
  }
  for (const auto& o : matching) {
    if (o->executor != nullptr) {
      // The job owns the observer and a copy of the notification, as both may be gone from the
      // caller by then. An observer removed before the job runs is skipped in deliver().
      o->executor->post([o, n = notification] { o->deliver(n); });
    } else {
      o->deliver(notification);
    }
  }
}

}  // namespace foundation
