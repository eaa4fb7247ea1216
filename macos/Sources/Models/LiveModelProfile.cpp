/*
 * Answers each profile lookup by a linear scan of one table that is built on first use and never
 * modified. The lookups return references into that table, not copies, so a caller may hold one
 * without owning it. A scan that finds no match ends at the first entry.
 */
#include "Models/LiveModelProfile.h"

#include <MarloLiveCore.h>

#include <array>

namespace marlo {

// The code is the enum's position, so reordering LiveSeparationType stops the build here instead
// of handing the core the wrong type.
static_assert(separationTypeCode(LiveSeparationType::fourStems) == LIVE_SEPARATION_TYPE_FOUR_STEMS);
static_assert(separationTypeCode(LiveSeparationType::karaoke) == LIVE_SEPARATION_TYPE_KARAOKE);

namespace {

const std::array<LiveModelProfile, 2>& builtIn() {
  static const std::array<LiveModelProfile, 2> profiles{
      LiveModelProfile{"medium", "Medium", "4stems128cm17.crypt", 1, LiveSeparationType::fourStems},
      LiveModelProfile{"karaoke", "Karaoke", "vocals16cm17.crypt", 1, LiveSeparationType::karaoke},
  };
  return profiles;
}

}  // namespace

std::span<const LiveModelProfile> LiveModelProfile::all() { return builtIn(); }

// Depends on medium staying first in the table; moving it would change the fallback of the lookups
// below.
const LiveModelProfile& LiveModelProfile::medium() { return builtIn()[0]; }

const LiveModelProfile& LiveModelProfile::defaultProfile(LiveSeparationType type) {
  for (const auto& p : builtIn())
    if (p.separationType == type) return p;
  return medium();
}

const LiveModelProfile& LiveModelProfile::latest(std::int64_t maximumGeneration, LiveSeparationType type) {
  const LiveModelProfile* best = nullptr;
  for (const auto& p : builtIn()) {
    // With maximumGeneration 0 both entries, at generation 1, are skipped, and the result is the
    // type's default profile even though it lies above the limit.
    if (p.separationType != type || p.generation > maximumGeneration) continue;
    // Strictly higher only: among equal generations the earlier profile stays.
    if (best == nullptr || p.generation > best->generation) best = &p;
  }
  return best != nullptr ? *best : defaultProfile(type);
}

const LiveModelProfile& LiveModelProfile::find(std::string_view id) {
  for (const auto& p : builtIn())
    if (p.id == id) return p;
  return medium();
}

}  // namespace marlo
