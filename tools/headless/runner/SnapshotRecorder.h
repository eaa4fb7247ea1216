// Writes a headless run's snapshots file: the header line, then every snapshot the engine
// pushes, one line each (the snapshot encoder's all-fields single-line object plus
// "hostTimeNs").
//
// The host time of a push is read in the stream's wake callback, which the stream calls on the
// pushing thread right after each push, from the engine's clock (the driver's on virtual time):
// the callback takes what was pushed out of the stream there and then, so each snapshot is
// paired with the time of its own push. A snapshot pushed before start() installed the callback
// is taken by start() itself, at the time start() read. A consumer thread encodes and writes.
// Nothing waits on real time, so on virtual time the summary is exact once the pushing thread
// is idle.
//
// Threads: construct, query and finish from one thread (the runner's); the consumer thread is
// the recorder's own and is joined by finish() or the destructor.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "Engine/LiveEngineService.h"
#include "RunLog.h"
#include "dispatch/clock.h"

namespace headless {

class SnapshotRecorder {
 public:
  struct Summary {
    std::size_t count = 0;
    bool reachedLive = false;
    // How long Live was in phase live, by the snapshots' host times: from each snapshot that
    // turned it live to the next one that did not (the stopping one at the end).
    std::uint64_t liveNs = 0;
    std::optional<std::uint64_t> liveSinceNs;  // while live: since when
    // How many times Live went from live to another phase than stopping or off (recovering, or
    // back to buffering or ready): a route recovery, an output that ran dry, music that stopped.
    std::size_t recoveries = 0;
    std::optional<marlo::LiveSnapshot> last;
    std::optional<marlo::LiveSnapshot> firstFailure;  // the first snapshot with a failure code
    bool writeFailed = false;  // the file could not take a line, or a snapshot had no JSON form
  };

  // Opens `path` and writes the header line; nothing (with *error set) when it cannot.
  static std::unique_ptr<SnapshotRecorder> open(const std::string& path, const RunHeader& header, std::string* error);
  ~SnapshotRecorder();
  SnapshotRecorder(const SnapshotRecorder&) = delete;
  SnapshotRecorder& operator=(const SnapshotRecorder&) = delete;

  // Starts taking `stream`'s snapshots, timing each push with `clock` (which must outlive the
  // recorder's consumer thread, up to finish()).
  void start(std::shared_ptr<marlo::LiveSnapshotStream> stream, const dispatch::Clock& clock);
  // Blocks until every snapshot pushed so far has been written.
  void awaitCaughtUp();
  Summary summary() const;
  // Ends the stream, writes what is left, joins the consumer and closes the file.
  void finish();

 private:
  explicit SnapshotRecorder(std::FILE* file) : file_(file) {}
  void consume();
  // Takes every snapshot waiting in the stream, pairing each with `hostTimeNs`.
  void takeWaiting(std::uint64_t hostTimeNs);
  void record(const marlo::LiveSnapshot& snapshot, std::uint64_t hostTimeNs);

  std::FILE* file_;
  std::shared_ptr<marlo::LiveSnapshotStream> stream_;
  const dispatch::Clock* clock_ = nullptr;
  std::thread consumer_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::pair<marlo::LiveSnapshot, std::uint64_t>> taken_;  // not yet written
  bool finishing_ = false;
  std::size_t pushed_ = 0;
  std::size_t written_ = 0;
  Summary summary_;
};

}  // namespace headless
