// Fakes of the analytics ports and the URL opener, for tests of the store and the application.
// Main thread only, like what they stand for.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Analytics/LiveAnalyticsCapturing.h"
#include "Analytics/LiveAnalyticsSessionTracking.h"
#include "Stores/LiveAnalyticsSharingStoring.h"
#include "Support/LiveExternalURLOpening.h"

namespace marlo::fakes {

class RecordingLiveAnalytics final : public LiveAnalyticsCapturing {
 public:
  explicit RecordingLiveAnalytics(std::shared_ptr<std::vector<std::string>> journal = nullptr) : journal_(std::move(journal)) {}
  void capture(const LiveAnalyticsEvent& event) override {
    if (journal_) journal_->push_back("analytics." + std::string(rawValue(event.name)));
    events.push_back(event);
  }
  std::vector<LiveAnalyticsEvent> events;

 private:
  std::shared_ptr<std::vector<std::string>> journal_;
};

// A small tracker: "live:session_ready" on the first live snapshot (with the session's base
// properties and the start-up time), a continuity event per new event id, and a summary of the
// base properties plus "did_reach_live" and "summary_phase" (the finishing snapshot's phase).
class FakeSessionTracker final : public LiveAnalyticsSessionTracking {
 public:
  explicit FakeSessionTracker(LiveAnalyticsSessionStart start) : start_(std::move(start)) {}

  const LiveAnalyticsEvent& startEvent() const override { return start_.startEvent; }
  LiveAnalyticsSessionMix& mix() override { return start_.mix; }

  std::optional<LiveAnalyticsEvent> observe(const LiveSnapshot& snapshot, foundation::WallTime at) override {
    observed.push_back(snapshot.phase);
    if (snapshot.phase != LivePhase::live || liveAt_ || finished_) return std::nullopt;
    liveAt_ = at;
    auto props = base();
    props.insert_or_assign("startup_duration_ms",
                           static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(at - start_.startedAt).count()));
    return LiveAnalyticsEvent{LiveAnalyticsEventName::sessionReady, std::move(props)};
  }

  std::optional<LiveAnalyticsEvent> observeContinuity(const LiveContinuityEvent& event, const LiveSnapshot&) override {
    if (finished_ || !seen_.insert(event.eventID).second) return std::nullopt;
    auto props = base();
    props.insert_or_assign("incident_id", event.incidentID.string());
    switch (event.kind) {
      case LiveContinuityEventKind::interrupted: return LiveAnalyticsEvent{LiveAnalyticsEventName::playbackInterrupted, props};
      case LiveContinuityEventKind::recovered: return LiveAnalyticsEvent{LiveAnalyticsEventName::playbackRecovered, props};
      case LiveContinuityEventKind::realtimeCapacityFailed:
        return LiveAnalyticsEvent{LiveAnalyticsEventName::realtimeCapacityFailed, props};
    }
    return std::nullopt;
  }

  std::optional<LiveAnalyticsProperties> finish(const LiveSnapshot& snapshot, foundation::WallTime) override {
    if (finished_) return std::nullopt;
    finished_ = true;
    auto props = base();
    props.insert_or_assign("did_reach_live", didReachLive());
    props.insert_or_assign("summary_phase", std::string(rawValue(snapshot.phase)));
    return props;
  }

  bool didReachLive() const override { return liveAt_.has_value(); }
  bool didFinish() const override { return finished_; }

  std::vector<LivePhase> observed;

 private:
  LiveAnalyticsProperties base() const { return {{"session_id", start_.sessionID}, {"model_id", start_.modelID}}; }

  LiveAnalyticsSessionStart start_;
  std::optional<foundation::WallTime> liveAt_;
  bool finished_ = false;
  std::set<foundation::Uuid> seen_;
};

// Makes FakeSessionTrackers and remembers the latest (owned by the store; valid while its
// session is open).
struct FakeSessionTrackerFactory {
  LiveAnalyticsSessionTrackerFactory factory() {
    return [this](LiveAnalyticsSessionStart start) {
      starts.push_back(start);
      auto tracker = std::make_unique<FakeSessionTracker>(std::move(start));
      latest = tracker.get();
      return tracker;
    };
  }
  std::vector<LiveAnalyticsSessionStart> starts;
  FakeSessionTracker* latest = nullptr;
};

// A consent store whose collection state and policy answers the test sets.
class FakeAnalyticsSharingStore final : public LiveAnalyticsSharingStoring {
 public:
  FakeAnalyticsSharingStore(dispatch::Executor& main, bool collecting) : observable_(main), collecting_(collecting) {}

  foundation::Observable& observable() override { return observable_; }
  bool isCollectionEnabled() const override { return collecting_; }
  LiveAnalyticsSharingChoice choice() const override { return choice_; }
  void resolvePolicy(PolicyCompletion done) override {
    ++resolveCalls;
    pending_.push_back(std::move(done));
  }
  void setSharingEnabled(bool enabled) override {
    sharingCalls.push_back(enabled);
    observable_.announceChange();
    choice_ = enabled ? LiveAnalyticsSharingChoice::allowed : LiveAnalyticsSharingChoice::declined;
    collecting_ = enabled;
  }
  void observePolicy(std::function<void(LiveAnalyticsPolicy)>) override {}

  // Test controls, on the main thread: collection switched as a policy would switch it, and
  // the answers to every resolution waiting.
  void setCollecting(bool on) {
    observable_.announceChange();
    collecting_ = on;
  }
  void answerResolutions(std::optional<LiveAnalyticsPolicy> policy) {
    auto waiting = std::move(pending_);
    pending_.clear();
    for (auto& done : waiting)
      if (done) done(policy);
  }
  std::size_t pendingResolutions() const { return pending_.size(); }

  int resolveCalls = 0;
  std::vector<bool> sharingCalls;

 private:
  foundation::Observable observable_;
  bool collecting_;
  LiveAnalyticsSharingChoice choice_ = LiveAnalyticsSharingChoice::undecided;
  std::vector<PolicyCompletion> pending_;
};

class FakeURLOpener final : public LiveExternalURLOpening {
 public:
  struct Request {
    std::string url;
    std::string operation;
  };
  void open(const std::string& url, const std::string& operation, std::function<void(bool)> done) override {
    requests.push_back({url, operation});
    pending_.push_back(std::move(done));
  }
  // Runs the completions waiting, as the opener's main-thread task would.
  void complete(bool opened) {
    auto waiting = std::move(pending_);
    pending_.clear();
    for (auto& done : waiting)
      if (done) done(opened);
  }
  std::vector<Request> requests;

 private:
  std::vector<std::function<void(bool)>> pending_;
};

}  // namespace marlo::fakes
