// Observable state for the interface, without a toolkit: an owner announces every change of a
// published value just before writing it, and observers learn of changes in two ways:
//
//   will-change observers run synchronously inside announceChange(), before the new value is
//   written (the owner still holds the old one). For forwarding changes to another observable,
//   and for tests that count announcements.
//   refresh observers run later, on the owner's executor, once for any number of changes made
//   before that turn came: a view re-reads everything it shows from the owner and redraws. A
//   refresh always sees the values written after the announcements that caused it.
//
//   store.setGain(...)      announceChange() -> will-change observers; write; refresh requested
//   store.toggleMute(...)   announceChange() -> will-change observers; write (already requested)
//   ...next turn of the executor...
//   refresh observers run once
//
// Threads: an Observable and its observers belong to its executor's thread (the main thread in
// the application); announceChange() and the observe calls are made there. Observers are called
// in the order they were added; one removed during a round is not called later in that round,
// one added during a round waits for the next. An observer may remove itself or announce
// further changes (those reach the will-change observers at once and need no second refresh
// request while one is pending).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "dispatch/executor.h"

namespace foundation {

namespace detail {
class ObserverList;
}

// Removes its observer when cancelled or destroyed; the default-constructed token holds none.
// Move-only. A token may outlive the object it observes: cancelling it then does nothing.
class ObservationToken {
 public:
  ObservationToken() = default;
  ObservationToken(std::weak_ptr<detail::ObserverList> list, std::uint64_t id) : list_(std::move(list)), id_(id) {}
  ~ObservationToken() { cancel(); }
  ObservationToken(ObservationToken&& other) noexcept : list_(std::move(other.list_)), id_(std::exchange(other.id_, 0)) {}
  ObservationToken& operator=(ObservationToken&& other) noexcept;
  ObservationToken(const ObservationToken&) = delete;
  ObservationToken& operator=(const ObservationToken&) = delete;

  void cancel();
  bool isActive() const { return id_ != 0 && !list_.expired(); }

 private:
  std::weak_ptr<detail::ObserverList> list_;
  std::uint64_t id_ = 0;
};

// Runs an action once on an executor for any number of requests made before it ran.
//
// request() is callable from any thread and posts at most one job at a time; the job clears the
// request before it runs the action, so a request made by the action (or by another thread
// while it runs) gets a new turn. Construct and destroy on the executor's thread; after
// destruction a job already posted does nothing. The executor must outlive every job posted.
class CoalescedRefresh {
 public:
  CoalescedRefresh(dispatch::Executor& executor, std::function<void()> action);
  ~CoalescedRefresh();
  CoalescedRefresh(const CoalescedRefresh&) = delete;
  CoalescedRefresh& operator=(const CoalescedRefresh&) = delete;

  void request();
  bool isPending() const;

 private:
  struct State;
  dispatch::Executor& executor_;
  std::shared_ptr<State> state_;
};

class Observable {
 public:
  explicit Observable(dispatch::Executor& executor);
  ~Observable();
  Observable(const Observable&) = delete;
  Observable& operator=(const Observable&) = delete;

  [[nodiscard]] ObservationToken observeWillChange(std::function<void()> callback);
  [[nodiscard]] ObservationToken observeRefresh(std::function<void()> callback);

  // Tells the will-change observers now and asks for one refresh. Call it before writing.
  void announceChange();

  // The usual way to change a published value: announce, then write. Announces even when the
  // value is equal, as every assignment to a published value does.
  template <class T, class U>
  void publish(T& field, U&& value) {
    announceChange();
    field = std::forward<U>(value);
  }

  // Makes every change announced by `other` an announcement of this object too (so views that
  // watch only this object redraw when `other` changes). The token ends the forwarding.
  [[nodiscard]] ObservationToken forwardChanges(Observable& other);

  dispatch::Executor& executor() const { return executor_; }
  // How many changes were announced so far; for tests and debugging.
  std::uint64_t announcementCount() const { return announcements_; }

 private:
  dispatch::Executor& executor_;
  std::shared_ptr<detail::ObserverList> willChange_;
  std::shared_ptr<detail::ObserverList> refreshObservers_;
  CoalescedRefresh refresh_;
  std::uint64_t announcements_ = 0;
};

}  // namespace foundation
