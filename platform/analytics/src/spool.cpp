/*
 * Keeps events on disk as JSON files whose names carry a sequence number and an event count, so
 * order and totals come from a directory listing without opening a file. Events enter through
 * add(); claimOldest() hands out the oldest unclaimed file, and the caller ends the claim with
 * release() to keep it or remove() to delete it. One mutex covers the batch files, the counter and
 * the set of claims. clear() moves the epoch on, which makes add() refuse events that carry an
 * earlier one. The distinct id sits in the same folder, outside that lock.
 */
#include "analytics/spool.h"

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cstdio>
#include <tuple>

#include <fcntl.h>
#include <unistd.h>

#include "foundation/files.h"
#include "foundation/uuid.h"
#include "json.h"

namespace analytics {
namespace {

constexpr std::string_view kFormat = "marlo-live-analytics-spool";
constexpr std::size_t kSequenceDigits = 16;
// The highest sequence a name can hold; the counter never goes past it (see renumberLocked).
constexpr std::uint64_t kMaxSequence = 9'999'999'999'999'999ull;
constexpr std::size_t kMaxDistinctIdBytes = 64;
const char* const kDistinctIdFile = "distinct_id";

bool isUuid(const std::string& text) { return foundation::Uuid::parse(text).has_value(); }

// Empty text is refused, so callers need no separate check for a missing number.
bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "<digits>-<digits>.json" of any length: a batch's name, whether or not it is a valid one.
bool looksLikeBatchName(std::string_view name) {
  // The shortest match, "1-1.json", has 8 characters.
  if (name.size() < 8 || name.substr(name.size() - 5) != ".json") return false;
  const auto stem = name.substr(0, name.size() - 5);
  const auto dash = stem.find('-');
  return dash != std::string_view::npos && allDigits(stem.substr(0, dash)) && allDigits(stem.substr(dash + 1));
}

// "<16 digits>-<1 to 3 digits>.json", sequence 1..kMaxSequence, count 1..kMaxEventsPerSpoolFile.
std::optional<std::pair<std::uint64_t, std::size_t>> parseName(std::string_view name) {
  // A one-digit count gives 16 + 1 + 1 + 5 = 23 characters and a three-digit count 25. The check
  // also keeps the index and substr calls below in range.
  if (name.size() < kSequenceDigits + 7 || name.size() > kSequenceDigits + 9) return std::nullopt;
  if (name.substr(name.size() - 5) != ".json" || name[kSequenceDigits] != '-') return std::nullopt;
  const auto digits = allDigits;
  const auto seqText = name.substr(0, kSequenceDigits);
  // The 6 covers the dash and ".json": a 25-character name leaves 25 - 16 - 6 = 3 digits.
  const auto countText = name.substr(kSequenceDigits + 1, name.size() - kSequenceDigits - 6);
  if (!digits(seqText) || !digits(countText) || (countText.size() > 1 && countText[0] == '0')) return std::nullopt;
  std::uint64_t seq = 0;
  std::size_t count = 0;
  // The results need no check: both texts are known to be digits, and 16 digits fit in 64 bits.
  std::from_chars(seqText.data(), seqText.data() + seqText.size(), seq);
  std::from_chars(countText.data(), countText.data() + countText.size(), count);
  if (seq == 0 || count == 0 || count > kMaxEventsPerSpoolFile) return std::nullopt;
  return std::make_pair(seq, count);
}

std::optional<Value> valueFromJson(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::string: return Value(j.get<std::string>());
    case nlohmann::json::value_t::boolean: return Value(j.get<bool>());
    case nlohmann::json::value_t::number_integer: return Value(j.get<std::int64_t>());
    // The parser gives non-negative integers this type, so an int64 property of 5 returns here,
    // not as number_integer. Values above INT64_MAX have no place in Value and are refused.
    case nlohmann::json::value_t::number_unsigned: {
      const auto u = j.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
      return Value(static_cast<std::int64_t>(u));
    }
    case nlohmann::json::value_t::number_float: {
      const double d = j.get<double>();
      if (!std::isfinite(d)) return std::nullopt;
      return Value(d);
    }
    default: return std::nullopt;
  }
}

// Strict on purpose of the format: exactly five members, all five looked up by name, so an extra
// or missing one fails. One unsupported property value, such as null or a nested array, rejects
// the whole event.
std::optional<Event> eventFromJson(const nlohmann::json& j) {
  if (!j.is_object() || j.size() != 5) return std::nullopt;
  const auto text = [&](const char* key) -> const std::string* {
    const auto it = j.find(key);
    // Points into j instead of copying; the strings are copied when the Event is built.
    return it != j.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
  };
  const auto* uuid = text("uuid");
  const auto* name = text("event");
  const auto* distinct = text("distinct_id");
  const auto* stamp = text("timestamp");
  const auto props = j.find("properties");
  if (!uuid || !name || !distinct || !stamp || props == j.end() || !props->is_object()) return std::nullopt;
  if (!isUuid(*uuid) || !isUuid(*distinct) || name->empty()) return std::nullopt;
  const auto time = parseTimestamp(*stamp);
  if (!time) return std::nullopt;
  Event e{*uuid, *name, *distinct, *time, {}};
  for (const auto& [key, value] : props->items()) {
    auto v = valueFromJson(value);
    if (!v) return std::nullopt;
    e.properties.emplace(key, std::move(*v));
  }
  return e;
}

// A taken name is kept apart from a failure because renumberLocked() answers it by trying the next
// sequence.
enum class Rename { done, taken, failed };

// std::filesystem::rename replaces its target; this never does. A file system without
// RENAME_NOREPLACE gets link and unlink, whose link fails on an existing name just the same.
Rename renameWithoutReplacing(const std::filesystem::path& from, const std::filesystem::path& to,
                              std::string* why) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return Rename::done;
  int error = errno;
  if (error == EINVAL || error == ENOSYS || error == ENOTSUP) {
    if (::link(from.c_str(), to.c_str()) == 0) {
      ::unlink(from.c_str());
      return Rename::done;
    }
    // The error of link() replaces the first one, so an existing target is reported as taken on
    // this path too.
    error = errno;
  }
  if (error == EEXIST) return Rename::taken;
  *why = std::generic_category().message(error);
  return Rename::failed;
}

}  // namespace

// All or nothing: one bad event makes the whole file unreadable, and claimOldest() then deletes
// it.
std::optional<std::vector<Event>> parseSpoolFile(std::string_view bytes) {
  if (bytes.size() > kMaxSpoolFileBytes) return std::nullopt;
  // Without exceptions, malformed text yields a discarded value, which fails the is_object() test
  // below.
  const auto root = nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, /*allow_exceptions=*/false);
  if (!root.is_object() || root.size() != 3) return std::nullopt;
  const auto format = root.find("format");
  const auto version = root.find("version");
  const auto events = root.find("events");
  if (format == root.end() || !format->is_string() || format->get<std::string>() != kFormat) return std::nullopt;
  if (version == root.end() || !version->is_number_unsigned() || version->get<std::uint64_t>() != 1)
    return std::nullopt;
  if (events == root.end() || !events->is_array() || events->empty() || events->size() > kMaxEventsPerSpoolFile)
    return std::nullopt;
  std::vector<Event> out;
  out.reserve(events->size());
  for (const auto& j : *events) {
    auto e = eventFromJson(j);
    if (!e) return std::nullopt;
    out.push_back(std::move(*e));
  }
  return out;
}

std::string encodeSpoolFile(const std::vector<Event>& events) {
  nlohmann::json root = {{"format", kFormat}, {"version", 1u}, {"events", nlohmann::json::array()}};
  for (const auto& e : events) root["events"].push_back(detail::toJson(e));
  return detail::dump(root);
}

// Numbering resumes one past the highest sequence on disk, so new batches sort after those left by
// an earlier run.
Spool::Spool(std::filesystem::path folder) : folder_(std::move(folder)) {
  std::lock_guard lock(mutex_);
  for (const auto& e : entriesLocked()) nextSequence_ = std::max(nextSequence_, e.sequence + 1);
}

// The caller must hold mutex_. Names that don't look like batches, such as the distinct id file,
// are left alone. A folder that cannot be opened gives an empty list.
std::vector<Spool::Entry> Spool::entriesLocked() const {
  std::vector<Entry> out;
  std::vector<std::filesystem::path> damaged;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder_, ec), end; !ec && it != end; it.increment(ec)) {
    const auto name = it->path().filename().string();
    if (const auto parsed = parseName(name)) {
      out.push_back({it->path(), parsed->first, parsed->second});
    } else if (looksLikeBatchName(name)) {
      // A batch name outside the counter's range (or a count it cannot hold) would never be
      // sent, counted or cleared: it goes like any damaged batch.
      damaged.push_back(it->path());
    }
  }
  // Deleted after the walk, so the directory isn't changed by this loop while it is being
  // iterated.
  for (const auto& path : damaged) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
  }
  // The count breaks ties between equal sequences, which makes the order repeatable.
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) {
    return std::tie(a.sequence, a.count) < std::tie(b.sequence, b.count);
  });
  return out;
}

bool Spool::add(const std::vector<Event>& events, std::uint64_t epoch, std::string* why) {
  std::lock_guard lock(mutex_);
  // Relaxed is enough here: clear() changes the epoch while holding the same mutex.
  if (epoch != epoch_.load(std::memory_order_relaxed)) {
    if (why) *why = "stale epoch";
    return false;
  }
  // Only the newest kMaxSpoolEvents could ever be kept.
  const std::size_t skip = events.size() > kMaxSpoolEvents ? events.size() - kMaxSpoolEvents : 0;
  // Rounds up: if a file held 100 events, 250 would need (250 + 99) / 100 = 3 files.
  const std::size_t files = (events.size() - skip + kMaxEventsPerSpoolFile - 1) / kMaxEventsPerSpoolFile;
  // Checks room for the whole call before the first write. With three files, the last start that
  // fits is kMaxSequence - 2.
  if (nextSequence_ > kMaxSequence - files + 1 && !renumberLocked(why)) return false;
  for (std::size_t at = skip; at < events.size(); at += kMaxEventsPerSpoolFile) {
    const std::size_t n = std::min(kMaxEventsPerSpoolFile, events.size() - at);
    const std::vector<Event> part(events.begin() + static_cast<std::ptrdiff_t>(at),
                                  events.begin() + static_cast<std::ptrdiff_t>(at + n));
    // Room for 16 digits, a dash, three count digits, ".json" and the terminator: 26 bytes.
    char name[kSequenceDigits + 10];
    // The counter advances even when the write fails, so gaps in the sequence are normal.
    std::snprintf(name, sizeof name, "%016llu-%zu.json", static_cast<unsigned long long>(nextSequence_++), n);
    if (!foundation::writeFileAtomically(folder_ / name, encodeSpoolFile(part), why)) return false;
  }
  auto all = entriesLocked();
  std::size_t total = 0;
  for (const auto& e : all) total += e.count;
  // Drops whole files, oldest first, so the total can land below the limit. A claimed file can go
  // too; its claim is erased with it, and a later release() or remove() by the holder does nothing
  // more.
  for (std::size_t i = 0; i < all.size() && total > kMaxSpoolEvents; ++i) {
    std::error_code ec;
    std::filesystem::remove(all[i].path, ec);
    claimed_.erase(all[i].path);
    total -= all[i].count;
  }
  return true;
}

bool Spool::renumberLocked(std::string* why) {
  // Only a planted or damaged name gets the counter here; renaming a batch a worker holds would
  // let it be sent twice, so that waits for the claim to end.
  if (!claimed_.empty()) {
    if (why) *why = "sequence exhausted while a batch is being sent";
    return false;
  }
  // Oldest first onto 1, 2, ... Two batches can share a sequence (a planted or copied name, with
  // different counts), so a target can be the name of a later batch: a rename never replaces
  // anything, and a taken name moves this batch on to the next free sequence. Every target is
  // above the ones before it, so the order of the batches holds.
  const auto all = entriesLocked();
  std::uint64_t next = 1;
  for (const auto& e : all) {
    // With batches 1-5, 1-7 and 2-7 (sequence-count), the first stays, the second finds 2-7 taken
    // and becomes 3-7, and the third becomes 4-7.
    for (;;) {
      char name[kSequenceDigits + 10];
      std::snprintf(name, sizeof name, "%016llu-%zu.json", static_cast<unsigned long long>(next), e.count);
      const auto target = folder_ / name;
      // Already in place. Without this test the batch would find its own name taken and move on
      // needlessly.
      if (target == e.path) break;
      std::string failure;
      const auto moved = renameWithoutReplacing(e.path, target, &failure);
      if (moved == Rename::done) break;
      if (moved == Rename::failed) {
        if (why) *why = "renumbering failed: " + failure;
        return false;
      }
      ++next;  // taken: keep both
    }
    ++next;
  }
  // Set only after every batch has its name; a failure partway leaves the counter as it was.
  nextSequence_ = next;
  return true;
}

// Reads and checks files under the lock, deleting unusable ones as it goes, until one yields
// events. Nothing is returned when no unclaimed batch is left.
std::optional<Spool::Batch> Spool::claimOldest(WallTime now) {
  std::lock_guard lock(mutex_);
  for (const auto& entry : entriesLocked()) {
    if (claimed_.count(entry.path)) continue;
    const auto bytes = foundation::readRegularFile(entry.path, kMaxSpoolFileBytes);
    // The file vanished after the listing, so there is nothing to delete.
    if (!bytes && bytes.error == foundation::ReadError::notFound) continue;
    auto events = bytes ? parseSpoolFile(*bytes.bytes) : std::nullopt;
    // Totals and trimming rely on the count in the name, so a file that disagrees with its name is
    // treated as damaged.
    if (events && events->size() != entry.count) events.reset();
    if (events) {
      // Expired events leave only the returned copy; the file is not rewritten and its name keeps
      // the full count. An event stamped later than now has a negative age and stays.
      std::erase_if(*events, [&](const Event& e) { return now - e.timestamp > kMaxSpoolAge; });
    }
    if (!events || events->empty()) {  // damaged, or everything in it expired
      std::error_code ec;
      std::filesystem::remove(entry.path, ec);
      continue;
    }
    // Marked before the lock is released, so two callers can't receive the same batch.
    claimed_.insert(entry.path);
    return Batch{entry.path, std::move(*events)};
  }
  return std::nullopt;
}

// The file stays on disk, so a later claimOldest() can return it again.
void Spool::release(const std::filesystem::path& file) {
  std::lock_guard lock(mutex_);
  claimed_.erase(file);
}

void Spool::remove(const std::filesystem::path& file) {
  std::lock_guard lock(mutex_);
  std::error_code ec;
  std::filesystem::remove(file, ec);
  claimed_.erase(file);
}

// The epoch moves under the lock, so an add() still waiting for the mutex with the old epoch is
// refused and can't bring events back after the wipe. The distinct id file stays.
void Spool::clear() {
  std::lock_guard lock(mutex_);
  epoch_.fetch_add(1, std::memory_order_acq_rel);
  for (const auto& e : entriesLocked()) {
    std::error_code ec;
    std::filesystem::remove(e.path, ec);
  }
  claimed_.clear();
}

// Counts from file names, claimed batches included. Though const, the listing can delete damaged
// files.
std::size_t Spool::eventCount() const {
  std::lock_guard lock(mutex_);
  std::size_t total = 0;
  for (const auto& e : entriesLocked()) total += e.count;
  return total;
}

// Oversized, unreadable or non-UUID content counts as having no id.
std::optional<std::string> Spool::readDistinctId() const {
  const auto bytes = foundation::readRegularFile(folder_ / kDistinctIdFile, kMaxDistinctIdBytes);
  if (!bytes || !isUuid(*bytes.bytes)) return std::nullopt;
  return *bytes.bytes;
}

bool Spool::writeDistinctId(const std::string& id) {
  return foundation::writeFileAtomically(folder_ / kDistinctIdFile, id);
}

// A missing file is not an error, so repeated calls are harmless.
void Spool::removeDistinctId() {
  std::error_code ec;
  std::filesystem::remove(folder_ / kDistinctIdFile, ec);
}

}  // namespace analytics
