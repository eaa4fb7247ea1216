// The persisted chunk-mode choice and the modes learned per learning context.
//
// Keys: "com.marlo.live.chunk-selection" (a selection's stored form; absent: automatic),
// "com.marlo.live.chunk-learning" (storage key -> mode raw value; entries that do not name a
// mode are ignored and vanish at the next save) and "com.marlo.live.chunk-learning-revision"
// (an integer, absent or of another kind: 0; a reset raises it).
//
// Threads: one shared instance, used on the main thread (selection, reset, summary) and by the
// engine (resolve at a start, learn when a session goes live). Every public operation holds the
// one non-recursive lock for its whole run and never calls another public operation, so a
// learn's read of the revision, its comparison and its write form one step: a reset either
// comes first (the revision differs, nothing is written) or after (it removes what was written).
// Nothing throws.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "Models/LiveChunkMode.h"

namespace foundation {
class UserDefaults;
}

namespace marlo {

inline constexpr const char* kChunkSelectionDefaultsKey = "com.marlo.live.chunk-selection";
inline constexpr const char* kChunkLearningDefaultsKey = "com.marlo.live.chunk-learning";
inline constexpr const char* kChunkLearningRevisionDefaultsKey = "com.marlo.live.chunk-learning-revision";

class LiveChunkPreferencesRepository {
 public:
  // Keeps a reference to `userDefaults`, which must outlive the repository.
  explicit LiveChunkPreferencesRepository(foundation::UserDefaults& userDefaults) : userDefaults_(userDefaults) {}
  LiveChunkPreferencesRepository(const LiveChunkPreferencesRepository&) = delete;
  LiveChunkPreferencesRepository& operator=(const LiveChunkPreferencesRepository&) = delete;

  LiveChunkSelection selection() const;
  // Takes effect at the next session start; a running session keeps its mode.
  void setSelection(LiveChunkSelection selection);

  // manual(m) starts at m (source manual); else the context's learned mode (learned); else
  // chunk32X (default). The learned mode is reported whatever the selection.
  LiveChunkStartResolution resolve(const LiveChunkLearningContext& context) const;

  // At least one valid learned mode is stored, for any context.
  bool hasLearning() const;
  // Removes every learned mode and raises the revision by one (absent counts as 0).
  void resetLearning();
  // Records `mode` for the context when the stored revision still equals `learningRevision` and
  // `mode` comes strictly later than the context's learned mode (chunk32X when none). Called by
  // the engine for automatic sessions only.
  void learn(LiveChunkMode mode, const LiveChunkLearningContext& context, std::int64_t learningRevision);

  foundation::UserDefaults& userDefaults() const { return userDefaults_; }

 private:
  using LearnedModes = std::map<std::string, LiveChunkMode>;
  // The caller holds lock_.
  LearnedModes learnedModesLocked() const;
  void saveLearnedModesLocked(const LearnedModes& modes);
  std::int64_t revisionLocked() const;

  foundation::UserDefaults& userDefaults_;
  mutable std::mutex lock_;
};

}  // namespace marlo
