#include "Engine/LiveEngineClient.h"

#include <atomic>
#include <cassert>
#include <utility>

namespace marlo {

// One subscription's state, shared by the client, the stream's wake callback (weakly, on the
// engine's thread) and the drain jobs on the main executor. Apart from `drainPosted` every
// field is read and written on the main thread only.
struct LiveEngineClient::Subscription {
  std::shared_ptr<LiveSnapshotStream> stream;
  SnapshotHandler onSnapshot;
  std::function<void()> onFinished;
  bool active = true;
  bool finishDelivered = false;
  // Set by whoever posts a drain, cleared by the drain before it takes anything: a snapshot
  // pushed after the clear posts a drain of its own, so none is left behind.
  std::atomic<bool> drainPosted{false};
};

LiveEngineClient::LiveEngineClient(dispatch::Executor& main, std::unique_ptr<LiveEngineService> engine)
    : main_(main), engine_(std::move(engine)), alive_(std::make_shared<bool>(true)) {}

LiveEngineClient::~LiveEngineClient() {
  *alive_ = false;
  unsubscribe();
  // Joins the engine's thread: after this no completion is posted and no wake callback runs.
  engine_.reset();
}

dispatch::Job LiveEngineClient::toMain(std::function<void()> done) {
  return [main = &main_, alive = alive_, done = std::move(done)]() mutable {
    // On the engine's thread: only the hop. The main executor outlives the client, and the
    // client joins the engine before it goes, so `main` is valid here.
    main->post([alive, done = std::move(done)] {
      if (*alive && done) done();
    });
  };
}

void LiveEngineClient::apply(const DesiredLiveState& state, std::uint64_t failureToken, std::function<void()> done) {
  assert(main_.isCurrent());
  engine_->apply(state, failureToken, toMain(std::move(done)));
}

void LiveEngineClient::subscribe(SnapshotHandler onSnapshot, std::function<void()> onFinished) {
  assert(main_.isCurrent());
  unsubscribe();
  auto s = std::make_shared<Subscription>();
  s->onSnapshot = std::move(onSnapshot);
  s->onFinished = std::move(onFinished);
  s->stream = engine_->snapshots();
  std::weak_ptr<Subscription> weak = s;
  s->stream->setWakeCallback([main = &main_, weak] {
    // On the engine's thread (or wherever the stream was pushed): post one drain at most.
    const auto sub = weak.lock();
    if (!sub || sub->drainPosted.exchange(true, std::memory_order_acq_rel)) return;
    main->post([main, sub] { drain(*main, sub, kSnapshotsPerTurn); });
  });
  subscription_ = std::move(s);
  // Values may have arrived before the wake callback was set; look once.
  if (!subscription_->drainPosted.exchange(true, std::memory_order_acq_rel))
    main_.post([main = &main_, sub = subscription_] { drain(*main, sub, kSnapshotsPerTurn); });
}

void LiveEngineClient::drain(dispatch::Executor& main, const std::shared_ptr<Subscription>& s, int limit) {
  s->drainPosted.store(false, std::memory_order_release);
  for (int handed = 0; s->active; ++handed) {
    if (handed == limit) {
      if (!s->drainPosted.exchange(true, std::memory_order_acq_rel)) main.post([&main, s] { drain(main, s, kSnapshotsPerTurn); });
      return;
    }
    auto snapshot = s->stream->tryNext();
    if (!snapshot) break;
    // A copy of the handler: it may replace this subscription (and so clear `s`'s fields).
    auto handler = s->onSnapshot;
    if (handler) handler(*snapshot);
  }
  if (s->active && !s->finishDelivered && s->stream->isDone()) {
    s->finishDelivered = true;
    auto finished = std::move(s->onFinished);
    if (finished) finished();
  }
}

void LiveEngineClient::unsubscribe() {
  if (!subscription_) return;
  subscription_->active = false;
  subscription_->stream->setWakeCallback(nullptr);
  subscription_->onSnapshot = nullptr;
  subscription_->onFinished = nullptr;
  subscription_.reset();
}

void LiveEngineClient::shutdown(std::function<void()> done) {
  assert(main_.isCurrent());
  // The engine pushed its off snapshot and finished the stream before it called back; hand all
  // of that over first, so the caller's completion comes after the subscription's last call
  // even when a backlog was being handed over in portions.
  engine_->shutdown(toMain([this, done = std::move(done)] {
    if (auto s = subscription_) drain(main_, s, -1);
    if (done) done();
  }));
}

LiveEngineControllerFactory LiveEngineClient::factory(dispatch::Executor& main, LiveEngineServiceFactory makeEngine) {
  return [&main, makeEngine = std::move(makeEngine)](std::shared_ptr<LiveChunkPreferencesRepository> chunkPreferences,
                                                      LivePitchShiftProviderFactoryRef pitchShift) {
    return std::make_unique<LiveEngineClient>(main, makeEngine(std::move(chunkPreferences), std::move(pitchShift)));
  };
}

}  // namespace marlo
