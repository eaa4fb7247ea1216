// Work that must not block an executor (loading a model, calibrating a session, dropping a
// session whose inference thread is slow to join) runs on a Runner.
//
// BackgroundRunner starts one tracked thread per job and joins every one of them: finished
// threads are joined at the next run() or waitIdle(), the rest in the destructor. DeferredRunner
// only queues the jobs, so a test decides when each one runs (for example to let a stop land
// while a session is still being created).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dispatch/executor.h"

namespace dispatch {

class Runner {
 public:
  virtual ~Runner() = default;
  virtual void run(std::string name, Priority priority, Job job) = 0;
};

class BackgroundRunner final : public Runner {
 public:
  BackgroundRunner();
  BackgroundRunner(const BackgroundRunner&) = delete;
  BackgroundRunner& operator=(const BackgroundRunner&) = delete;
  // Joins every thread, however long its job takes. A thread that destroys its own runner is
  // not joined (it cannot wait for itself) and ends when its job returns.
  ~BackgroundRunner() override;

  // Callable from any thread. After the destructor began, jobs are destroyed without running.
  void run(std::string name, Priority priority, Job job) override;

  // Waits up to `timeout` for every job to finish; joins the finished threads. Returns true
  // when none is left running. A bounded wait for shutdown paths that must not hang.
  bool waitIdle(Duration timeout);
  std::size_t running() const;

 private:
  struct State;
  // Shared with every thread, so a thread that outlives the runner (see above) stays valid.
  std::shared_ptr<State> state_;
};

class DeferredRunner final : public Runner {
 public:
  struct Pending {
    std::string name;
    Priority priority;
  };

  void run(std::string name, Priority priority, Job job) override;

  // Runs the oldest queued job on the calling thread; false when none is queued.
  bool runNext();
  // Runs queued jobs (including ones they queue) until none is left; returns how many ran.
  std::size_t runAll();
  std::vector<Pending> pending() const;

 private:
  struct Item {
    Pending info;
    Job job;
  };
  mutable std::mutex mutex_;
  std::deque<Item> queue_;
};

}  // namespace dispatch
