#include "foundation/observable.h"

#include <algorithm>
#include <cassert>

namespace foundation {

namespace detail {

// The observers of one kind, in the order they were added. Each callback is held by a
// shared_ptr so that a round can keep calling one that removes itself while it runs.
class ObserverList {
 public:
  std::uint64_t add(std::function<void()> callback) {
    const std::uint64_t id = next_++;
    entries_.push_back({id, std::make_shared<std::function<void()>>(std::move(callback))});
    return id;
  }
  void remove(std::uint64_t id) {
    std::erase_if(entries_, [id](const Entry& e) { return e.id == id; });
  }
  // Calls the observers present when the round began that are still present when their turn
  // comes; ones added meanwhile wait for the next round.
  void notify() {
    std::vector<std::uint64_t> round;
    round.reserve(entries_.size());
    for (const auto& e : entries_) round.push_back(e.id);
    for (const std::uint64_t id : round) {
      auto it = std::find_if(entries_.begin(), entries_.end(), [id](const Entry& e) { return e.id == id; });
      if (it == entries_.end()) continue;
      const auto callback = it->callback;
      if (*callback) (*callback)();
    }
  }

 private:
  struct Entry {
    std::uint64_t id;
    std::shared_ptr<std::function<void()>> callback;
  };
  std::vector<Entry> entries_;
  std::uint64_t next_ = 1;
};

}  // namespace detail

ObservationToken& ObservationToken::operator=(ObservationToken&& other) noexcept {
  if (this != &other) {
    cancel();
    list_ = std::move(other.list_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void ObservationToken::cancel() {
  if (id_ == 0) return;
  if (auto list = list_.lock()) list->remove(id_);
  list_.reset();
  id_ = 0;
}

struct CoalescedRefresh::State {
  std::atomic<bool> pending{false};
  bool alive = true;  // touched on the executor's thread only
  std::function<void()> action;
};

CoalescedRefresh::CoalescedRefresh(dispatch::Executor& executor, std::function<void()> action)
    : executor_(executor), state_(std::make_shared<State>()) {
  state_->action = std::move(action);
}

CoalescedRefresh::~CoalescedRefresh() {
  state_->alive = false;
  state_->action = nullptr;
}

void CoalescedRefresh::request() {
  // acq_rel: the job that clears the flag must see what the requester wrote before asking.
  if (state_->pending.exchange(true, std::memory_order_acq_rel)) return;
  executor_.post([state = state_] {
    state->pending.store(false, std::memory_order_release);
    if (!state->alive || !state->action) return;
    // A copy: the action may destroy its owner (and with it this refresh) while it runs.
    auto action = state->action;
    action();
  });
}

bool CoalescedRefresh::isPending() const { return state_->pending.load(std::memory_order_acquire); }

Observable::Observable(dispatch::Executor& executor)
    : executor_(executor),
      willChange_(std::make_shared<detail::ObserverList>()),
      refreshObservers_(std::make_shared<detail::ObserverList>()),
      refresh_(executor, [list = std::weak_ptr<detail::ObserverList>(refreshObservers_)] {
        if (auto l = list.lock()) l->notify();
      }) {}

Observable::~Observable() = default;

ObservationToken Observable::observeWillChange(std::function<void()> callback) {
  return ObservationToken(willChange_, willChange_->add(std::move(callback)));
}

ObservationToken Observable::observeRefresh(std::function<void()> callback) {
  return ObservationToken(refreshObservers_, refreshObservers_->add(std::move(callback)));
}

void Observable::announceChange() {
  ++announcements_;
  // Keeps the list alive even if an observer destroys this object.
  const auto list = willChange_;
  refresh_.request();
  list->notify();
}

ObservationToken Observable::forwardChanges(Observable& other) {
  // The token removes this forwarding from `other`; it must not outlive this object's use,
  // which holds because the owner keeps the token beside itself.
  return other.observeWillChange([this] { announceChange(); });
}

}  // namespace foundation
