// A notification center: observers register for a name (and optionally one sender object) and
// receive every matching post.
//
// Delivery: with no executor the callback runs synchronously on the posting thread (as the audio
// engine's configuration-change notification does); with an executor it is posted there.
// Removal is final: once removeObserver() returns, the callback is not running on another
// thread and never starts again (a callback that removes its own observer is allowed; it just
// finishes). Queued deliveries of a removed observer are skipped. Thread-safe.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dispatch/executor.h"
#include "foundation/value.h"

namespace foundation {

// Posted on the main thread by the application shell each time the application becomes active
// (the user switched to one of its windows, or came back from another application).
inline constexpr const char* kApplicationDidBecomeActiveNotification = "NSApplicationDidBecomeActiveNotification";

struct Notification {
  std::string name;
  const void* object = nullptr;  // the sender, compared by identity only
  Dictionary userInfo;
};

using ObserverToken = std::uint64_t;  // 0 is never a valid token

class NotificationCenter {
 public:
  using Callback = std::function<void(const Notification&)>;

  static NotificationCenter& defaultCenter();

  NotificationCenter() = default;
  NotificationCenter(const NotificationCenter&) = delete;
  NotificationCenter& operator=(const NotificationCenter&) = delete;

  // `object` null matches every sender. The executor, when given, must outlive the observer.
  ObserverToken addObserver(std::string name, const void* object, dispatch::Executor* executor, Callback callback);
  void removeObserver(ObserverToken token);
  void post(const Notification& notification);

 private:
  struct Observer;
  std::mutex mutex_;
  std::vector<std::shared_ptr<Observer>> observers_;
  ObserverToken nextToken_ = 1;
};

}  // namespace foundation
