// A named serial queue with a recorded priority: one thread runs its jobs one at a time in the
// order they were submitted. asyncAfter() timers run on the time source's clock (real time by
// default; on a VirtualTimeDriver they run when the driver reaches them).
//
// async() never blocks. sync() runs the job on the queue and returns its result (or rethrows its
// exception) in the caller; called from a job of the same queue it runs the job inline, since
// waiting for the queue from the queue itself could never finish. A sync between two queues that
// each wait on the other still deadlocks: do not build such cycles.
//
// Destruction runs every job already submitted with async() (like a queue whose blocks keep it
// alive), drops asyncAfter() timers not yet due, and joins the thread; when the last owner is one
// of the queue's own jobs, the thread is not joined but ends after that job.
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "dispatch/executor.h"
#include "dispatch/time_source.h"

namespace dispatch {

namespace detail {
class Worker;
}

class SerialQueue final : public Executor {
 public:
  explicit SerialQueue(std::string label, Priority priority = Priority::normal, TimeSource& time = systemTime());
  ~SerialQueue() override;

  const std::string& label() const { return label_; }
  Priority priority() const { return priority_; }

  void async(Job job) { post(std::move(job)); }
  TimerId asyncAfter(Duration delay, Job job) { return schedule(delay, std::move(job)); }

  template <class F>
  std::invoke_result_t<F&> sync(F&& f) {
    using R = std::invoke_result_t<F&>;
    if constexpr (std::is_void_v<R>) {
      runSync([&f] { f(); });
    } else {
      std::optional<R> result;
      runSync([&f, &result] { result.emplace(f()); });
      return std::move(*result);
    }
  }

  void post(Job job) override;
  TimerId schedule(Duration delay, Job job) override;
  bool cancel(TimerId id) override;
  bool isCurrent() const override;
  const Clock& clock() const override { return time_.clock(); }

  // The queue whose job the calling thread is running, or null.
  static SerialQueue* current();

 private:
  // Runs `body` on the queue (inline when already on it) and waits; rethrows its exception.
  void runSync(UniqueFunction<void()> body);

  const std::string label_;
  const Priority priority_;
  TimeSource& time_;
  std::shared_ptr<detail::Worker> worker_;
};

}  // namespace dispatch
