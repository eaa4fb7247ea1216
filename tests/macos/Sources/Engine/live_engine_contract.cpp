// The engine contract, run against every LiveEngineService target (see LiveEngineContract.h).
#include "LiveEngineContract.h"

#include <gmock/gmock.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <vector>

#include "Fakes/FakeLivePitchShift.h"
#include "foundation/user_defaults.h"

namespace marlo::contract {

// Becomes the suffix of each test's name, so gtest needs it to be unique among the targets and
// made of letters, digits and underscores.
std::string targetName(const testing::TestParamInfo<LiveEngineContractTarget>& info) { return info.param.name; }

namespace {

using namespace std::chrono_literals;
constexpr auto kPatience = 20s;  // a guard against hangs, not a timing assumption

// A job to hand to the engine, paired with a future that becomes ready when the job runs. The job
// can be moved away while the future stays behind to be waited on.
struct Completion {
  dispatch::Job job;
  std::shared_future<void> future;
  bool wait() const { return future.wait_for(kPatience) == std::future_status::ready; }
};

Completion completion() {
  // Shared with the job, which keeps the promise alive after this function returns. Its set_value
  // throws on a second call, so the job may run only once.
  auto promise = std::make_shared<std::promise<void>>();
  Completion c;
  c.future = promise->get_future().share();
  c.job = [promise] { promise->set_value(); };
  return c;
}

DesiredLiveState enabledState(std::int64_t shift = 0) {
  DesiredLiveState s = DesiredLiveState::disabled();
  s.enabled = true;
  s.pitchShiftSemitones = shift;
  return s;
}

// Empty both when the stream has ended and when nothing came within kPatience; isDone() tells the
// two apart.
std::optional<LiveSnapshot> next(LiveSnapshotStream& stream) { return stream.waitNext(kPatience); }

// Takes snapshots up to and including the first that matches; fails the test when the stream
// ends or stalls first.
template <class Pred>
std::vector<LiveSnapshot> takeUntil(LiveSnapshotStream& stream, Pred matches) {
  std::vector<LiveSnapshot> taken;
  while (auto s = next(stream)) {
    taken.push_back(*s);
    if (matches(*s)) return taken;
  }
  // This failure is not fatal and the caller carries on, so callers that look into the result
  // first assert that it is not empty.
  ADD_FAILURE() << (stream.isDone() ? "the stream finished" : "no snapshot came") << " after " << taken.size()
                << " snapshots without the one awaited";
  return taken;
}

// Holds the phase by value, since the returned lambda outlives this call.
auto phaseIs(LivePhase phase) {
  return [phase](const LiveSnapshot& s) { return s.phase == phase; };
}

// Builds one engine of the target under test with its own in-memory preferences, so no test sees
// what another stored. The order of the members matters: each is made from the one before it, and
// destruction runs backwards, so the engine goes first while its preferences still exist.
class Harness {
 public:
  explicit Harness(const LiveEngineContractTarget& target, LivePitchShiftProviderFactoryRef pitchShift = nullptr)
      : defaults_(foundation::UserDefaults::inMemory()),
        preferences_(std::make_shared<LiveChunkPreferencesRepository>(*defaults_)),
        engine(target.make(preferences_, std::move(pitchShift))) {}

  // The token is the number of failures the sender knows of, 0 before the first. A timeout here
  // ends only this helper, not the test that called it.
  void applyAndWait(const DesiredLiveState& state, std::uint64_t token) {
    auto c = completion();
    engine->apply(state, token, std::move(c.job));
    ASSERT_TRUE(c.wait());
  }

 private:
  std::shared_ptr<foundation::UserDefaults> defaults_;
  std::shared_ptr<LiveChunkPreferencesRepository> preferences_;

 public:
  std::unique_ptr<LiveEngineService> engine;
};

}  // namespace

TEST_P(LiveEngineContract, TheFirstElementIsTheCurrentSnapshotAndANewStreamEndsTheOldOne) {
  Harness h(GetParam());
  auto first = h.engine->snapshots();
  const auto initial = next(*first);
  ASSERT_TRUE(initial.has_value());
  EXPECT_EQ(initial->phase, LivePhase::off);
  EXPECT_EQ(initial->status, kLiveOffStatus);
  EXPECT_EQ(initial->modelID, "medium");
  EXPECT_FALSE(initial->failureCode.has_value());

  h.engine->apply(enabledState(), 0, nullptr);
  // Waiting for live makes the check on the second stream meaningful: its first element must now
  // be live, not the initial off snapshot.
  takeUntil(*first, phaseIs(LivePhase::live));

  auto second = h.engine->snapshots();
  const auto current = next(*second);
  ASSERT_TRUE(current.has_value());
  EXPECT_EQ(current->phase, LivePhase::live);
  // The old stream ends after whatever it had already received.
  while (next(*first)) {
  }
  EXPECT_TRUE(first->isDone());
  EXPECT_FALSE(second->isFinished());
}

TEST_P(LiveEngineContract, AStartReachesLiveGainsApplyWithoutARestartAndOffStops) {
  Harness h(GetParam());
  auto stream = h.engine->snapshots();
  // Takes the initial off snapshot out of the way, so that the start taken below begins with
  // checking.
  ASSERT_TRUE(next(*stream));
  h.applyAndWait(enabledState(), 0);
  const auto start = takeUntil(*stream, phaseIs(LivePhase::live));
  ASSERT_FALSE(start.empty());
  EXPECT_EQ(start.front().phase, LivePhase::checking);

  DesiredLiveState louder = enabledState();
  louder.masterGain = 0.5f;
  louder.gains[LiveStem::vocals] = 0.0f;
  h.applyAndWait(louder, 0);
  h.applyAndWait(DesiredLiveState::disabled(), 0);
  const auto rest = takeUntil(*stream, [](const LiveSnapshot& s) { return s.phase == LivePhase::off; });
  // A restart would pass through checking again, so its absence up to the off snapshot shows that
  // the new gains went into the running session.
  for (const auto& s : rest) EXPECT_NE(s.phase, LivePhase::checking) << "the gain change restarted the session";
  ASSERT_FALSE(rest.empty());
  EXPECT_FALSE(rest.back().failureCode.has_value());
}

TEST_P(LiveEngineContract, DisablingWhileOffStillPublishesAnOffSnapshot) {
  Harness h(GetParam());
  auto stream = h.engine->snapshots();
  // The current snapshot is off as well; unless it is taken first, it would pass for the answer to
  // the apply below.
  ASSERT_TRUE(next(*stream));
  h.engine->apply(DesiredLiveState::disabled(), 0, nullptr);
  const auto off = next(*stream);
  ASSERT_TRUE(off.has_value());
  EXPECT_EQ(off->phase, LivePhase::off);
  EXPECT_FALSE(off->failureCode.has_value());
}

TEST_P(LiveEngineContract, TheKeyShiftIsClampedWithAProviderAndZeroWithout) {
  struct Case {
    bool available;
    std::int64_t asked;
    std::int64_t published;
  };
  // With a provider the shift is held within -6 to 6, so 9 becomes 6, -9 becomes -6 and 4 passes
  // unchanged. Without one the same 9 is published as 0.
  for (const Case c : {Case{false, 9, 0}, Case{true, 9, 6}, Case{true, -9, -6}, Case{true, 4, 4}}) {
    SCOPED_TRACE(testing::Message() << "available " << c.available << " asked " << c.asked);
    auto factory = std::make_shared<fakes::FakeLivePitchShiftProviderFactory>(
        fakes::FakeLivePitchShiftProviderFactory::Options{.available = c.available});
    Harness h(GetParam(), factory);
    auto stream = h.engine->snapshots();
    ASSERT_TRUE(next(*stream));
    h.engine->apply(enabledState(c.asked), 0, nullptr);
    const auto start = takeUntil(*stream, phaseIs(LivePhase::live));
    ASSERT_FALSE(start.empty());
    EXPECT_EQ(start.back().pitchShiftSemitones, c.published);
  }
}

TEST_P(LiveEngineContract, AnEnablingStateDecidedBeforeTheLatestFailureIsDropped) {
  // Targets without this hook skip the test, as it needs a failure on demand.
  if (!GetParam().induceFailure) GTEST_SKIP() << "this target cannot be made to fail";
  Harness h(GetParam());
  auto stream = h.engine->snapshots();
  ASSERT_TRUE(next(*stream));
  h.applyAndWait(enabledState(), 0);
  takeUntil(*stream, phaseIs(LivePhase::live));
  GetParam().induceFailure(*h.engine, LiveFailureCode::permission);
  const auto failure = takeUntil(*stream, [](const LiveSnapshot& s) { return s.failureCode.has_value(); });
  ASSERT_FALSE(failure.empty());
  EXPECT_EQ(failure.back().phase, LivePhase::off);
  EXPECT_EQ(failure.back().failureCode, LiveFailureCode::permission);

  // Sent with the count from before the failure: nothing starts (the step has run, so anything
  // it published would be in the stream by now).
  h.applyAndWait(enabledState(), 0);
  while (auto s = stream->tryNext()) EXPECT_NE(s->phase, LivePhase::checking) << "a stale state restarted Live";

  // Disabling states are never dropped; a state that knows of the failure starts again.
  h.engine->apply(DesiredLiveState::disabled(), 0, nullptr);
  const auto off = next(*stream);
  ASSERT_TRUE(off.has_value());
  EXPECT_EQ(off->phase, LivePhase::off);
  EXPECT_FALSE(off->failureCode.has_value());
  // One failure has happened, so a token of 1 shows that the sender has seen it, and the start
  // goes ahead where the same state with 0 was dropped.
  h.engine->apply(enabledState(), 1, nullptr);
  takeUntil(*stream, phaseIs(LivePhase::live));
}

TEST_P(LiveEngineContract, ShutdownPublishesOffAndFinishesTheStreamBeforeItCompletes) {
  Harness h(GetParam());
  auto stream = h.engine->snapshots();
  ASSERT_TRUE(next(*stream));
  h.engine->apply(enabledState(), 0, nullptr);
  takeUntil(*stream, phaseIs(LivePhase::live));

  // Atomic because the completion may run on another thread than the test's.
  std::atomic<bool> finishedAtCompletion{false};
  auto c = completion();
  h.engine->shutdown([&, job = std::move(c.job)]() mutable {
    // Read before job() releases the waiting test. Read after the wait instead, it could not show
    // that the finish came before the completion.
    finishedAtCompletion = stream->isFinished();
    job();
  });
  ASSERT_TRUE(c.wait());
  EXPECT_TRUE(finishedAtCompletion.load());
  // A finished stream can still hold snapshots. They are drained here, and only then is isDone()
  // expected to be true.
  std::vector<LiveSnapshot> rest;
  while (auto s = next(*stream)) rest.push_back(*s);
  ASSERT_FALSE(rest.empty());
  EXPECT_EQ(rest.back().phase, LivePhase::off);
  EXPECT_FALSE(rest.back().failureCode.has_value());
  EXPECT_TRUE(stream->isDone());
}

}  // namespace marlo::contract
