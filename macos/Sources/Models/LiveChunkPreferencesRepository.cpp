/*
 * Turns three user-defaults entries into the starting mode of a session and records what sessions
 * learn. Nothing is cached: each operation takes the lock and parses the stored values afresh. The
 * revision that resolve() reports is the one learn() expects back, so a result from before a reset
 * is dropped. The helpers ending in Locked rely on the caller's lock and take none themselves.
 */
#include "Models/LiveChunkPreferencesRepository.h"

#include <utility>

#include "foundation/user_defaults.h"

namespace marlo {

LiveChunkSelection LiveChunkPreferencesRepository::selection() const {
  std::lock_guard hold(lock_);
  const auto stored = userDefaults_.string(kChunkSelectionDefaultsKey);
  return stored ? LiveChunkSelection::fromStoredValue(*stored) : LiveChunkSelection::automatic();
}

void LiveChunkPreferencesRepository::setSelection(LiveChunkSelection selection) {
  std::lock_guard hold(lock_);
  userDefaults_.set(kChunkSelectionDefaultsKey, selection.storedValue());
}

LiveChunkStartResolution LiveChunkPreferencesRepository::resolve(const LiveChunkLearningContext& context) const {
  std::lock_guard hold(lock_);
  LiveChunkStartResolution r;
  // Read directly rather than through selection(), which would lock the non-recursive lock_ a
  // second time.
  const auto stored = userDefaults_.string(kChunkSelectionDefaultsKey);
  r.selection = stored ? LiveChunkSelection::fromStoredValue(*stored) : LiveChunkSelection::automatic();
  const auto learned = learnedModesLocked();
  if (const auto it = learned.find(context.storageKey()); it != learned.end()) r.learnedMode = it->second;
  r.learningRevision = revisionLocked();
  // A manual choice outranks learning. With "manual:chunk8X" stored and chunk4X learned, the
  // session starts at chunk8X while learnedMode still reports chunk4X.
  if (const auto manual = r.selection.manualMode()) {
    r.startingMode = *manual;
    r.source = LiveChunkStartSource::manual;
  } else if (r.learnedMode) {
    r.startingMode = *r.learnedMode;
    r.source = LiveChunkStartSource::learned;
  } else {
    r.startingMode = kDefaultStartingChunkMode;
    r.source = LiveChunkStartSource::default_;
  }
  return r;
}

bool LiveChunkPreferencesRepository::hasLearning() const {
  std::lock_guard hold(lock_);
  return !learnedModesLocked().empty();
}

void LiveChunkPreferencesRepository::resetLearning() {
  std::lock_guard hold(lock_);
  userDefaults_.remove(kChunkLearningDefaultsKey);
  // The revision is only compared for equality, so a stored value at the top of the range wraps
  // instead of overflowing: the next reset still differs from every revision handed out before.
  const auto next = static_cast<std::int64_t>(static_cast<std::uint64_t>(revisionLocked()) + 1u);
  userDefaults_.set(kChunkLearningRevisionDefaultsKey, next);
}

void LiveChunkPreferencesRepository::learn(LiveChunkMode mode, const LiveChunkLearningContext& context,
                                           std::int64_t learningRevision) {
  std::lock_guard hold(lock_);
  if (revisionLocked() != learningRevision) return;  // reset after the session started
  auto learned = learnedModesLocked();
  const auto key = context.storageKey();
  const auto it = learned.find(key);
  // Without an entry the default mode at position 1 is the bar to pass: chunk16X at position 2 is
  // stored, while chunk32X and chunk64X are not.
  const LiveChunkMode current = it != learned.end() ? it->second : kDefaultStartingChunkMode;
  if (!isLater(mode, current)) return;
  learned[key] = mode;
  // The whole dictionary is rewritten, so the entries of other contexts survive only because they
  // were loaded into the same map above.
  saveLearnedModesLocked(learned);
}

LiveChunkPreferencesRepository::LearnedModes LiveChunkPreferencesRepository::learnedModesLocked() const {
  LearnedModes out;
  const auto stored = userDefaults_.dictionary(kChunkLearningDefaultsKey);
  if (!stored) return out;
  for (const auto& [key, value] : *stored) {
    const std::string* text = value.asString();
    // A value that is not a string is skipped on its own, leaving the other entries usable.
    if (text == nullptr) continue;
    if (const auto mode = fromRawValue<LiveChunkMode>(*text)) out.emplace(key, *mode);
  }
  return out;
}

void LiveChunkPreferencesRepository::saveLearnedModesLocked(const LearnedModes& modes) {
  foundation::Dictionary stored;
  for (const auto& [key, mode] : modes) stored.emplace(key, foundation::Value(std::string(rawValue(mode))));
  userDefaults_.set(kChunkLearningDefaultsKey, foundation::Value(std::move(stored)));
}

std::int64_t LiveChunkPreferencesRepository::revisionLocked() const {
  return userDefaults_.integer(kChunkLearningRevisionDefaultsKey).value_or(0);
}

}  // namespace marlo
