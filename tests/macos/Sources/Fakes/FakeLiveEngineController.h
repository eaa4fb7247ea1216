// A main-thread engine for tests of the store and the application: records every call with the
// main executor's (virtual) time, delivers snapshots when the test publishes them, and finishes
// its shutdown when the test says so (or at once). Everything runs on the main executor's
// thread; no engine thread exists.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Engine/LiveEngineClient.h"
#include "dispatch/executor.h"

namespace marlo::fakes {

class FakeLiveEngineController final : public LiveEngineControlling {
 public:
  struct Applied {
    dispatch::Instant at;
    DesiredLiveState state;
    std::uint64_t failureToken = 0;
  };

  // `journal`, when given, gets "engine.subscribe", "engine.unsubscribe", "engine.apply" and
  // "engine.shutdown" entries, for checking the order against other fakes.
  FakeLiveEngineController(dispatch::Executor& main, std::shared_ptr<std::vector<std::string>> journal = nullptr)
      : main_(main), journal_(std::move(journal)) {}

  void apply(const DesiredLiveState& state, std::uint64_t failureToken, std::function<void()> done) override {
    note("engine.apply");
    applied.push_back({main_.clock().monotonicNow(), state, failureToken});
    if (done) main_.post(std::move(done));
  }

  // Like the bridge: the current snapshot comes first, in a later turn of the main executor.
  void subscribe(SnapshotHandler onSnapshot, std::function<void()> onFinished) override {
    note("engine.subscribe");
    ++subscriptions;
    const std::uint64_t generation = ++generation_;
    onSnapshot_ = std::move(onSnapshot);
    onFinished_ = std::move(onFinished);
    main_.post([this, generation, alive = std::weak_ptr<int>(alive_)] {
      if (!alive.expired() && generation == generation_ && onSnapshot_) onSnapshot_(current);
    });
  }

  void unsubscribe() override {
    note("engine.unsubscribe");
    ++generation_;
    onSnapshot_ = nullptr;
    onFinished_ = nullptr;
  }

  void shutdown(std::function<void()> done) override {
    note("engine.shutdown");
    ++shutdowns;
    shutdownDone_ = std::move(done);
    if (completeShutdownAtOnce) completeShutdown();
  }

  // Test controls, on the main thread.
  void publish(const LiveSnapshot& snapshot) {
    current = snapshot;
    if (onSnapshot_) onSnapshot_(snapshot);
  }
  void completeShutdown() {
    publish(LiveSnapshot::off());
    if (auto finished = std::move(onFinished_)) finished();
    if (auto done = std::move(shutdownDone_)) done();
  }
  bool isSubscribed() const { return static_cast<bool>(onSnapshot_); }

  std::vector<Applied> applied;
  int subscriptions = 0;
  int shutdowns = 0;
  bool completeShutdownAtOnce = false;
  LiveSnapshot current = LiveSnapshot::off();

 private:
  void note(const char* entry) {
    if (journal_) journal_->push_back(entry);
  }

  dispatch::Executor& main_;
  std::shared_ptr<std::vector<std::string>> journal_;
  SnapshotHandler onSnapshot_;
  std::function<void()> onFinished_;
  std::function<void()> shutdownDone_;
  std::uint64_t generation_ = 0;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace marlo::fakes
