// An unbounded multi-producer stream: values queue up in order until the consumer takes them;
// finish() ends the stream after the values already in it.
//
// The wake callback is how a consumer that lives on an event loop learns there is something to
// take: it is called on the producing thread after every push and once after finish(), outside
// the stream's lock, and may run concurrently from several producers; it should only post a
// "drain now" job to the consumer's loop. It may call back into the stream.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace dispatch {

template <class T>
class SnapshotStream {
 public:
  using Wake = std::function<void()>;

  SnapshotStream() = default;
  SnapshotStream(const SnapshotStream&) = delete;
  SnapshotStream& operator=(const SnapshotStream&) = delete;

  // Appends a value; false (and the value is dropped) once the stream finished.
  bool push(T value) {
    std::shared_ptr<const Wake> wake;
    {
      std::lock_guard lock(mutex_);
      if (finished_) return false;
      items_.push_back(std::move(value));
      wake = wake_;
      ready_.notify_one();
    }
    if (wake && *wake) (*wake)();
    return true;
  }

  // Ends the stream; values already pushed can still be taken. Idempotent.
  void finish() {
    std::shared_ptr<const Wake> wake;
    {
      std::lock_guard lock(mutex_);
      if (finished_) return;
      finished_ = true;
      wake = wake_;
      ready_.notify_all();
    }
    if (wake && *wake) (*wake)();
  }

  void setWakeCallback(Wake wake) {
    auto w = std::make_shared<const Wake>(std::move(wake));
    std::lock_guard lock(mutex_);
    wake_ = std::move(w);
  }

  std::optional<T> tryNext() {
    std::lock_guard lock(mutex_);
    return popLocked();
  }

  // Takes every queued value in order.
  std::vector<T> drain() {
    std::lock_guard lock(mutex_);
    std::vector<T> out(std::make_move_iterator(items_.begin()), std::make_move_iterator(items_.end()));
    items_.clear();
    return out;
  }

  // Blocks until a value arrives (returned), the stream is finished and empty, or the timeout
  // passes (both nullopt; tell them apart with isDone()). For headless consumers and tests.
  template <class Rep, class Period>
  std::optional<T> waitNext(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(mutex_);
    ready_.wait_for(lock, timeout, [this] { return !items_.empty() || finished_; });
    return popLocked();
  }

  // Finished and nothing left to take.
  bool isDone() const {
    std::lock_guard lock(mutex_);
    return finished_ && items_.empty();
  }
  bool isFinished() const {
    std::lock_guard lock(mutex_);
    return finished_;
  }

 private:
  std::optional<T> popLocked() {
    if (items_.empty()) return std::nullopt;
    std::optional<T> v(std::move(items_.front()));
    items_.pop_front();
    return v;
  }

  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<T> items_;
  bool finished_ = false;
  std::shared_ptr<const Wake> wake_;
};

}  // namespace dispatch
