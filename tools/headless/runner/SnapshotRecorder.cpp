/*
 * Moves snapshots from the engine's stream to a file through a queue, so that the pushing thread
 * only stamps and queues while a consumer thread encodes and writes. One mutex guards the queue,
 * the counters and the summary, and one condition variable signals both new work and finished
 * work. The calls go open, start, then finish, which lets the consumer empty the queue before the
 * file is closed.
 */
#include "SnapshotRecorder.h"

#include "Support/LiveSnapshotJson.h"

namespace headless {

std::unique_ptr<SnapshotRecorder> SnapshotRecorder::open(const std::string& path, const RunHeader& header,
                                                         std::string* error) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) {
    *error = "cannot write " + path;
    return nullptr;
  }
  const std::string line = header.line() + "\n";
  // Flushing forces the buffered header out now, so a write error shows up here instead of at a
  // later snapshot.
  if (std::fwrite(line.data(), 1, line.size(), file) != line.size() || std::fflush(file) != 0) {
    std::fclose(file);
    *error = "cannot write " + path;
    return nullptr;
  }
  return std::unique_ptr<SnapshotRecorder>(new SnapshotRecorder(file));
}

SnapshotRecorder::~SnapshotRecorder() { finish(); }

void SnapshotRecorder::start(std::shared_ptr<marlo::LiveSnapshotStream> stream, const dispatch::Clock& clock) {
  stream_ = std::move(stream);
  // Kept for finish(), which stamps the last snapshots with it.
  clock_ = &clock;
  // Runs on the pushing thread right after each push (and once after finish()).
  stream_->setWakeCallback([this, &clock] { takeWaiting(clock.hostNowNs()); });
  // Whatever was pushed before the callback was in place (the engine may have answered the
  // subscription already): taken now, or by the next push's callback if that came first.
  takeWaiting(clock.hostNowNs());
  consumer_ = std::thread([this] { consume(); });
}

void SnapshotRecorder::takeWaiting(std::uint64_t hostTimeNs) {
  // Held across both taking and queueing, so when start() and a callback overlap, the snapshots
  // still enter the queue in stream order.
  std::lock_guard lock(mutex_);
  while (auto snapshot = stream_->tryNext()) {
    taken_.emplace_back(std::move(*snapshot), hostTimeNs);
    ++pushed_;
  }
  changed_.notify_all();
}

void SnapshotRecorder::consume() {
  for (;;) {
    std::pair<marlo::LiveSnapshot, std::uint64_t> next;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [this] { return !taken_.empty() || finishing_; });
      // Empty here means finishing; while anything is queued the consumer goes on, even after
      // finishing_ is set.
      if (taken_.empty()) return;
      next = std::move(taken_.front());
      taken_.pop_front();
    }
    record(next.first, next.second);
  }
}

void SnapshotRecorder::record(const marlo::LiveSnapshot& snapshot, std::uint64_t hostTimeNs) {
  // Encoding and writing happen outside the lock, so a slow disk does not hold up the pushing
  // thread.
  const auto json = marlo::encodeLiveSnapshotJson(snapshot, marlo::LiveSnapshotFields::all,
                                                  marlo::LiveJsonLayout::singleLine, std::nullopt, hostTimeNs);
  bool ok = json.has_value();
  if (ok) {
    const std::string line = *json + "\n";
    ok = std::fwrite(line.data(), 1, line.size(), file_) == line.size() && std::fflush(file_) == 0;
  }
  std::lock_guard lock(mutex_);
  // Counted even when the write failed, or awaitCaughtUp() would wait forever.
  ++written_;
  ++summary_.count;
  summary_.reachedLive = summary_.reachedLive || snapshot.phase == marlo::LivePhase::live;
  const bool live = snapshot.phase == marlo::LivePhase::live;
  if (live && !summary_.liveSinceNs) summary_.liveSinceNs = hostTimeNs;
  // Closes a live stretch. Live at 2 s, recovering at 5 s, live at 6 s and stopping at 9 s gives 6
  // s live and one recovery.
  if (!live && summary_.liveSinceNs) {
    summary_.liveNs += hostTimeNs > *summary_.liveSinceNs ? hostTimeNs - *summary_.liveSinceNs : 0;
    summary_.liveSinceNs.reset();
    if (snapshot.phase != marlo::LivePhase::stopping && snapshot.phase != marlo::LivePhase::off) ++summary_.recoveries;
  }
  summary_.last = snapshot;
  if (snapshot.failureCode && !summary_.firstFailure) summary_.firstFailure = snapshot;
  summary_.writeFailed = summary_.writeFailed || !ok;
  changed_.notify_all();
}

void SnapshotRecorder::awaitCaughtUp() {
  std::unique_lock lock(mutex_);
  // Without a running consumer nothing would raise written_, so the wait ends at once.
  changed_.wait(lock, [this] { return written_ >= pushed_ || !consumer_.joinable(); });
}

SnapshotRecorder::Summary SnapshotRecorder::summary() const {
  std::lock_guard lock(mutex_);
  return summary_;
}

void SnapshotRecorder::finish() {
  if (!file_) return;  // finished already (the clock may be gone by now)
  if (stream_) {
    // The stream ends first and is emptied next; only then is finishing_ set, so the consumer
    // can't leave before the last snapshots are queued.
    stream_->finish();
    takeWaiting(clock_->hostNowNs());
  }
  {
    std::lock_guard lock(mutex_);
    finishing_ = true;
    changed_.notify_all();
  }
  if (consumer_.joinable()) consumer_.join();
  // The callback captures this, so it must not stay in a stream that may outlive the recorder.
  if (stream_) stream_->setWakeCallback(nullptr);
  if (file_) {
    std::fclose(file_);
    file_ = nullptr;
  }
}

}  // namespace headless
