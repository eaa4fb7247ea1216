// The timers of one executor, ordered by (deadline, id) so equal deadlines fire in the order
// they were scheduled, and findable by id for cancellation. Not synchronised: the executor
// holds its own lock around every call. Jobs taken out are returned, so the caller can destroy
// them (and whatever they captured) after releasing that lock.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <unordered_map>
#include <utility>

#include "dispatch/executor.h"

namespace dispatch::detail {

class TimerTable {
 public:
  // Adds `job` due at `deadline`; `*earliest` tells whether it is now the first to fire.
  TimerId add(Instant deadline, Job job, bool* earliest = nullptr) {
    const TimerId id = next_++;
    if (earliest) *earliest = timers_.empty() || Key{deadline, id} < timers_.begin()->first;
    timers_.emplace(Key{deadline, id}, std::move(job));
    deadlines_.emplace(id, deadline);
    return id;
  }

  // Takes the timer out; false when it already fired or was cancelled.
  bool remove(TimerId id, Job& taken) {
    auto d = deadlines_.find(id);
    if (d == deadlines_.end()) return false;
    auto t = timers_.find(Key{d->second, id});
    taken = std::move(t->second);
    timers_.erase(t);
    deadlines_.erase(d);
    return true;
  }

  // Takes out the earliest timer due at or before `limit`, with its deadline.
  std::optional<std::pair<Instant, Job>> popDue(Instant limit) {
    if (timers_.empty() || timers_.begin()->first.first > limit) return std::nullopt;
    auto node = timers_.extract(timers_.begin());
    deadlines_.erase(node.key().second);
    return std::make_pair(node.key().first, std::move(node.mapped()));
  }

  std::optional<Instant> earliestDeadline() const {
    if (timers_.empty()) return std::nullopt;
    return timers_.begin()->first.first;
  }

  // Moves every timer into `into` (whose own timers are dropped), leaving this table empty.
  void takeAll(TimerTable& into) {
    into.timers_ = std::move(timers_);
    into.deadlines_ = std::move(deadlines_);
    timers_.clear();
    deadlines_.clear();
  }

  void clear() {
    timers_.clear();
    deadlines_.clear();
  }

  bool empty() const { return timers_.empty(); }
  std::size_t size() const { return timers_.size(); }

 private:
  using Key = std::pair<Instant, TimerId>;
  std::map<Key, Job> timers_;
  std::unordered_map<TimerId, Instant> deadlines_;
  TimerId next_ = 1;
};

}  // namespace dispatch::detail
