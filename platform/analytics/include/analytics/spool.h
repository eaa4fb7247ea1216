// The spool: events that could not be sent yet, kept on disk so that a later client (in this run
// or a later one) sends them.
//
// Folder: $XDG_STATE_HOME/marlo-live/analytics/, made and checked by the client (0700, a real
// directory owned by the user; see foundation::makePrivateFolder). Each file holds one batch and
// is named "<sequence>-<count>.json": a 16-digit sequence that continues from the highest one
// found, so names sort oldest first, and the number of events in it. Files are 0600 and written
// atomically. The anonymous distinct id lives beside them in "distinct_id". A name of that shape
// ("<digits>-<digits>.json") that is not a valid one (a sequence outside 1..9999999999999999, a
// count outside 1..kMaxEventsPerSpoolFile) is deleted like a damaged batch; other names are
// left alone. The sequence never runs past its range: before a write would, the batches are
// renamed onto 1, 2, ... in their order (a write that finds a batch claimed then fails instead).
//
// File format, one JSON object:
//   {"format": "marlo-live-analytics-spool", "version": 1, "events": [<event>, ...]}
// with each event exactly as in a batch (event.h). Reading is strict: a file that is not exactly
// this (truncated, corrupt, a count that differs from its name, an unknown key, a property value
// that is not a text, an integer, a finite number or a boolean, over kMaxSpoolFileBytes) is
// deleted and never sent.
//
// Limits: at most kMaxSpoolEvents events in all (adding more deletes the oldest files first),
// kMaxEventsPerSpoolFile per file, and none older than kMaxSpoolAge: older events are dropped
// when their file is read, and a file with nothing left is deleted.
//
// Claims: a batch handed out by claimOldest() is not handed out again until it is released or
// removed, so two workers (one closing, one starting) never send the same batch.
//
// Epochs: clear() deletes every batch and starts a new epoch; add() given an older epoch writes
// nothing, so a batch taken before an opt-out or a reset is never written back after it.
//
// Thread-safe; nothing throws but std::bad_alloc.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "analytics/event.h"

namespace analytics {

inline constexpr std::size_t kMaxSpoolEvents = 500;
inline constexpr std::size_t kMaxEventsPerSpoolFile = 100;
inline constexpr std::size_t kMaxSpoolFileBytes = 4u << 20;
inline constexpr std::chrono::hours kMaxSpoolAge{24 * 7};

// The events of a spool file, or nothing when the bytes are not a well-formed one (see above).
std::optional<std::vector<Event>> parseSpoolFile(std::string_view bytes);
std::string encodeSpoolFile(const std::vector<Event>& events);

class Spool {
 public:
  struct Batch {
    std::filesystem::path file;
    std::vector<Event> events;
  };

  explicit Spool(std::filesystem::path folder);
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;

  const std::filesystem::path& folder() const { return folder_; }
  std::uint64_t epoch() const { return epoch_.load(std::memory_order_acquire); }

  // Writes `events` in files of at most kMaxEventsPerSpoolFile, then deletes the oldest files
  // beyond kMaxSpoolEvents. Writes nothing (false) when `epoch` is no longer current or a write
  // failed (the reason in `*why`).
  bool add(const std::vector<Event>& events, std::uint64_t epoch, std::string* why = nullptr);

  // The oldest batch not claimed, without its events older than kMaxSpoolAge at `now`; deletes
  // damaged and expired files on the way. Nothing when no batch is left.
  std::optional<Batch> claimOldest(WallTime now);
  void release(const std::filesystem::path& file);
  void remove(const std::filesystem::path& file);  // releases it too

  // Starts a new epoch and deletes every batch, claimed or not.
  void clear();
  // Events in all batch files, as their names say; for tests and logs.
  std::size_t eventCount() const;

  std::optional<std::string> readDistinctId() const;
  bool writeDistinctId(const std::string& id);
  void removeDistinctId();

 private:
  struct Entry {
    std::filesystem::path path;
    std::uint64_t sequence;
    std::size_t count;
  };
  // Oldest first; deletes batch names that are not valid ones on the way.
  std::vector<Entry> entriesLocked() const;
  bool renumberLocked(std::string* why);

  const std::filesystem::path folder_;
  mutable std::mutex mutex_;
  std::atomic<std::uint64_t> epoch_{1};
  std::uint64_t nextSequence_ = 1;
  std::set<std::filesystem::path> claimed_;
};

}  // namespace analytics
