// Chunk modes and the values around choosing, learning and reporting them.
//
// A chunk mode sets how far each inference chunk overlaps the previous one. The real-time core
// calibrates from a starting mode and only ever moves down LiveChunkMode's order, toward
// chunkNormal ("later" below means further down). The raw values are exactly the case names
// and are also the names the core's chunk-mode tables use.
#pragma once

#include <MarloLiveCore.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "Models/EnumTable.h"

namespace marlo {

enum class LiveChunkMode {
  chunk64X,     // each chunk overlaps the previous one by 63/64
  chunk32X,     // 31/32
  chunk16X,     // 15/16
  chunk8X,      // 7/8
  chunk4X,      // 3/4
  chunk2X,      // 1/2
  chunkNormal,  // the model's own overlap
};

template <>
struct EnumTraits<LiveChunkMode> {
  static constexpr bool hasRawValues = true;
  static constexpr std::array cases{
      EnumCase{LiveChunkMode::chunk64X, "chunk64X"}, EnumCase{LiveChunkMode::chunk32X, "chunk32X"},
      EnumCase{LiveChunkMode::chunk16X, "chunk16X"}, EnumCase{LiveChunkMode::chunk8X, "chunk8X"},
      EnumCase{LiveChunkMode::chunk4X, "chunk4X"},   EnumCase{LiveChunkMode::chunk2X, "chunk2X"},
      EnumCase{LiveChunkMode::chunkNormal, "chunkNormal"},
  };
};
static_assert(enumTableIsInOrder<LiveChunkMode>());

// The mode an automatic start uses when nothing was learned, and the floor of learning.
inline constexpr LiveChunkMode kDefaultStartingChunkMode = LiveChunkMode::chunk32X;

// Whether `a` comes strictly later than `b` (fewer inference calls per second).
constexpr bool isLater(LiveChunkMode a, LiveChunkMode b) { return position(a) > position(b); }

// The user's choice: automatic, or one fixed mode. Stored as "automatic" or "manual:" followed
// by the mode's raw value ("manual:chunk8X").
class LiveChunkSelection {
 public:
  constexpr LiveChunkSelection() = default;  // automatic
  static constexpr LiveChunkSelection automatic() { return {}; }
  static constexpr LiveChunkSelection manual(LiveChunkMode mode) { return LiveChunkSelection(mode); }

  constexpr bool isAutomatic() const { return !mode_.has_value(); }
  // The fixed mode of a manual selection; nothing for automatic.
  constexpr std::optional<LiveChunkMode> manualMode() const { return mode_; }

  std::string storedValue() const;
  // "manual:" directly followed by exactly a mode's raw value gives that manual selection;
  // every other text (also "manual:" alone or with other letter case) gives automatic.
  static LiveChunkSelection fromStoredValue(std::string_view text);

  // The settings window's list: automatic, then manual of each mode in order (eight entries).
  static constexpr std::array<LiveChunkSelection, caseCount<LiveChunkMode> + 1> options() {
    std::array<LiveChunkSelection, caseCount<LiveChunkMode> + 1> out{};
    const auto modes = allCases<LiveChunkMode>();
    for (std::size_t i = 0; i < modes.size(); ++i) out[i + 1] = manual(modes[i]);
    return out;
  }

  constexpr bool operator==(const LiveChunkSelection&) const = default;

 private:
  constexpr explicit LiveChunkSelection(LiveChunkMode mode) : mode_(mode) {}
  std::optional<LiveChunkMode> mode_;
};

inline constexpr std::string_view kManualSelectionPrefix = "manual:";
inline constexpr std::string_view kAutomaticSelectionValue = "automatic";

// Where a session's starting mode came from. `default` is a keyword, hence the underscore; the
// raw value is "default".
enum class LiveChunkStartSource { default_, learned, manual };

template <>
struct EnumTraits<LiveChunkStartSource> {
  static constexpr bool hasRawValues = true;
  static constexpr std::array cases{
      EnumCase{LiveChunkStartSource::default_, "default"},
      EnumCase{LiveChunkStartSource::learned, "learned"},
      EnumCase{LiveChunkStartSource::manual, "manual"},
  };
};
static_assert(enumTableIsInOrder<LiveChunkStartSource>());

// Why the core moved to a later mode.
enum class LiveChunkAdaptationReason { performance, inferenceErrors, missingOutput };

template <>
struct EnumTraits<LiveChunkAdaptationReason> {
  static constexpr bool hasRawValues = true;
  static constexpr std::array cases{
      EnumCase{LiveChunkAdaptationReason::performance, "performance"},
      EnumCase{LiveChunkAdaptationReason::inferenceErrors, "inferenceErrors"},
      EnumCase{LiveChunkAdaptationReason::missingOutput, "missingOutput"},
  };
};
static_assert(enumTableIsInOrder<LiveChunkAdaptationReason>());

// The core's numeric adaptation reason (1, 2, 3) as a reason; nothing for 0 or anything unknown.
constexpr std::optional<LiveChunkAdaptationReason> chunkAdaptationReason(LiveSessionAdaptationReason core) {
  switch (core) {
    case LiveSessionAdaptationReasonPerformance: return LiveChunkAdaptationReason::performance;
    case LiveSessionAdaptationReasonInferenceFailure: return LiveChunkAdaptationReason::inferenceErrors;
    case LiveSessionAdaptationReasonMissingOutput: return LiveChunkAdaptationReason::missingOutput;
    default: return std::nullopt;
  }
}

// One completed chunk-mode change of a running session, as a snapshot carries it.
struct LiveChunkAdaptation {
  LiveChunkMode from = LiveChunkMode::chunk64X;
  LiveChunkMode to = LiveChunkMode::chunk64X;
  LiveChunkAdaptationReason reason = LiveChunkAdaptationReason::performance;
  std::optional<double> inferenceP99Ms;    // absent unless positive
  std::optional<double> inferenceBudgetMs; // absent unless positive
  bool operator==(const LiveChunkAdaptation&) const = default;
};

// The key under which a learned mode is kept: profile, model generation and capture rate.
struct LiveChunkLearningContext {
  std::string profileID;
  std::int64_t profileGeneration = 0;
  std::uint32_t sampleRate = 0;  // always 44100 in this system

  // "v1:<profileID>:<profileGeneration>:<sampleRate>", e.g. "v1:medium:1:44100".
  std::string storageKey() const;
  bool operator==(const LiveChunkLearningContext&) const = default;
};

// The answer of LiveChunkPreferencesRepository::resolve.
struct LiveChunkStartResolution {
  LiveChunkSelection selection;
  LiveChunkMode startingMode = kDefaultStartingChunkMode;
  LiveChunkStartSource source = LiveChunkStartSource::default_;
  std::optional<LiveChunkMode> learnedMode;  // the context's learned mode, whatever the selection
  std::int64_t learningRevision = 0;
  bool operator==(const LiveChunkStartResolution&) const = default;
};

// What the settings window and the developer section show; assembled by the store.
struct LiveChunkPreferenceSummary {
  LiveChunkSelection selection;
  LiveChunkMode nextStartMode = kDefaultStartingChunkMode;
  LiveChunkStartSource source = LiveChunkStartSource::default_;
  bool hasLearning = false;
  bool operator==(const LiveChunkPreferenceSummary&) const = default;
};

}  // namespace marlo
