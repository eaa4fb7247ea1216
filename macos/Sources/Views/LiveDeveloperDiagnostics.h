// The nine texts of the developer section, built from the profile of the desired model, the
// engine's snapshot and the chunk-preference summary. Pure; rebuilt at every render.
//
// Notation below: "—" (U+2014) stands for a missing value; ms(x) is x with one decimal in the
// formatting locale, then " ms"; "in motion" is the phase buffering, live or recovering.
//
//   model           "<name> (<id>)"
//   backend         the snapshot's backend when not empty, else —
//   currentChunk    the snapshot's chunk mode when not empty, else —
//   assessment      calibration outputs N > 0: pass (N, N); else required samples > 0: by
//                   compatibility 1 pass, 2 fail, other collecting (samples, required); else
//                   "developer.measuring" in motion; else —
//   inference       — without inferenceMs; else ms(current), with the peak when compatibility is
//                   0 and the maximum is present, else with the p99 when present, else alone
//   realtimeBudget  — without a budget; the reference is the p99 when compatibility is not 0,
//                   else the maximum (no other fallback); ms(budget), with the headroom
//                   ms(budget - reference) when there is a reference (negative when over)
//   lastFallback    — without an adaptation; else "<from> → <to> · <reason>", the reason the
//                   performance detail when both of its figures are present
//   nextStart       "<mode> · <source>"
//   endToEndDelay   measured live delay, else estimated latency, else measuring in motion, else —
#pragma once

#include <string>

#include "Localization/LiveStrings.h"
#include "Models/LiveChunkMode.h"
#include "Models/LiveModelProfile.h"
#include "Models/LiveSnapshot.h"

namespace marlo {

inline constexpr const char* kDeveloperDash = "\u2014";

struct LiveDeveloperDiagnostics {
  std::string model;
  std::string backend;
  std::string currentChunk;
  std::string assessment;
  std::string inference;
  std::string realtimeBudget;
  std::string lastFallback;
  std::string nextStart;
  std::string endToEndDelay;

  LiveDeveloperDiagnostics(const LiveModelProfile& profile, const LiveSnapshot& snapshot,
                           const LiveChunkPreferenceSummary& preferenceSummary, const LiveStrings& strings);
  bool operator==(const LiveDeveloperDiagnostics&) const = default;
};

// One row of the section: its label key and its value.
struct LiveDeveloperRow {
  LiveStringKey label;
  std::string value;
  bool operator==(const LiveDeveloperRow&) const = default;
};

// The nine rows in display order, each labelled by its "developer.*" key.
std::vector<LiveDeveloperRow> liveDeveloperRows(const LiveDeveloperDiagnostics& diagnostics);

}  // namespace marlo
