#include "SnapshotRecorder.h"

#include <chrono>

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
  clock_ = &clock;
  // Runs on the pushing thread right after each push, and once after finish(): the engine's
  // executor both pushes and finishes, so a finished stream means the finishing wake.
  stream_->setWakeCallback([this, &clock] {
    const std::uint64_t now = clock.hostNowNs();
    if (stream_->isFinished()) return;
    std::lock_guard lock(mutex_);
    pushTimes_.push_back(now);
    ++pushed_;
    changed_.notify_all();
  });
  consumer_ = std::thread([this] { consume(); });
}

void SnapshotRecorder::consume() {
  for (;;) {
    auto snapshot = stream_->waitNext(std::chrono::milliseconds(100));
    if (!snapshot) {
      if (stream_->isDone()) return;
      continue;
    }
    std::uint64_t time = 0;
    {
      std::unique_lock lock(mutex_);
      // The wake of this push runs just after the push itself; a snapshot pushed before the
      // callback was installed has none, and takes the time it was taken at.
      if (changed_.wait_for(lock, std::chrono::milliseconds(200), [this] { return !pushTimes_.empty(); })) {
        time = pushTimes_.front();
        pushTimes_.pop_front();
      } else {
        time = clock_->hostNowNs();
      }
    }
    record(*snapshot, time);
  }
}

void SnapshotRecorder::record(const marlo::LiveSnapshot& snapshot, std::uint64_t hostTimeNs) {
  const auto json = marlo::encodeLiveSnapshotJson(snapshot, marlo::LiveSnapshotFields::all,
                                                  marlo::LiveJsonLayout::singleLine, std::nullopt, hostTimeNs);
  bool ok = json.has_value();
  if (ok) {
    const std::string line = *json + "\n";
    ok = std::fwrite(line.data(), 1, line.size(), file_) == line.size() && std::fflush(file_) == 0;
  }
  std::lock_guard lock(mutex_);
  ++written_;
  ++summary_.count;
  summary_.reachedLive = summary_.reachedLive || snapshot.phase == marlo::LivePhase::live;
  summary_.last = snapshot;
  if (snapshot.failureCode && !summary_.firstFailure) summary_.firstFailure = snapshot;
  summary_.writeFailed = summary_.writeFailed || !ok;
  changed_.notify_all();
}

void SnapshotRecorder::awaitCaughtUp() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return written_ >= pushed_ || !consumer_.joinable(); });
}

SnapshotRecorder::Summary SnapshotRecorder::summary() const {
  std::lock_guard lock(mutex_);
  return summary_;
}

void SnapshotRecorder::finish() {
  if (stream_) stream_->finish();
  if (consumer_.joinable()) consumer_.join();
  if (stream_) stream_->setWakeCallback(nullptr);
  if (file_) {
    std::fclose(file_);
    file_ = nullptr;
  }
}

}  // namespace headless
