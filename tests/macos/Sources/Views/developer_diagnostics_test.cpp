// The nine developer texts: one table of snapshots and what each row shows, in English, then the
// figures again under a French formatting locale.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <string>
#include <vector>

#include "Views/LiveDeveloperDiagnostics.h"
#include "app_strings.h"

namespace marlo {
namespace {

// Compares the texts of the developer rows with what a given snapshot should produce. Most checks
// are table cases: each changes a fresh off snapshot, and run builds the diagnostics from it and
// compares the fields that the case lists. The strings passed to run carry the interface language
// and the number format separately, so the same helper serves English, French and a mix of the
// two. The first and the last test build the diagnostics themselves, because they also look at the
// rows and their labels. The dash here is what a row shows when it has no value.
const std::string kDash = "\u2014";

// The table cases and the label test use these defaults; the first test passes its own pair, since
// it checks the next-start text.
LiveChunkPreferenceSummary summary(LiveChunkMode mode = LiveChunkMode::chunk32X,
                                   LiveChunkStartSource source = LiveChunkStartSource::learned) {
  LiveChunkPreferenceSummary s;
  s.nextStartMode = mode;
  s.source = source;
  return s;
}

// Fields of LiveDeveloperDiagnostics by name, so a case lists only what it checks.
using Field = std::string LiveDeveloperDiagnostics::*;

struct DiagnosticsCase {
  const char* name;
  // Receives an off snapshot and changes just the fields the case is about, so what it leaves
  // alone keeps its off value.
  std::function<void(LiveSnapshot&)> set;
  std::vector<std::pair<Field, std::string>> expected;
};

// Fields that a case does not list are not compared, so a case says nothing about the other rows.
void run(const std::vector<DiagnosticsCase>& cases, const LiveStrings& strings) {
  for (const DiagnosticsCase& c : cases) {
    SCOPED_TRACE(c.name);
    LiveSnapshot snapshot = LiveSnapshot::off();
    c.set(snapshot);
    // Built after the case has changed the snapshot, because the texts compared below are read
    // from this object and not from the snapshot.
    const LiveDeveloperDiagnostics d(LiveModelProfile::find("medium"), snapshot, summary(), strings);
    for (const auto& [field, text] : c.expected) EXPECT_EQ(d.*field, text);
  }
}

using D = LiveDeveloperDiagnostics;

TEST(DeveloperDiagnostics, AnOffSnapshotShowsNameModeAndDashes) {
  const LiveDeveloperDiagnostics d(LiveModelProfile::find("karaoke"), LiveSnapshot::off(),
                                   summary(LiveChunkMode::chunk16X, LiveChunkStartSource::manual), appStrings());
  EXPECT_EQ(d.model, "Karaoke (karaoke)");
  // Comes from the preference summary and not from the snapshot, so it has a text even while Live
  // is off.
  EXPECT_EQ(d.nextStart, "chunk16X \u00B7 Manual");
  // These seven, with the model and the next start above, make up the nine rows.
  for (const std::string& text : {d.backend, d.currentChunk, d.assessment, d.inference, d.realtimeBudget,
                                  d.lastFallback, d.endToEndDelay}) {
    EXPECT_EQ(text, kDash);
  }
  const auto rows = liveDeveloperRows(d);
  // An assertion, because front() and back() on an empty list are undefined.
  ASSERT_EQ(rows.size(), 9u);
  EXPECT_EQ(rows.front().label, LiveStringKey::developerModel);
  EXPECT_EQ(rows.back().label, LiveStringKey::developerEndToEndDelay);
}

// The assessment goes by precedence: eight calibration outputs read "8 of 8" even though the
// runtime verdict is 2 with 3 of 64 samples. Without calibration, a verdict of 1 reads as passed
// and 2 as failed, also at 37 of 64; with no verdict the samples read as collecting. With no
// samples either, a phase in motion such as buffering shows the measuring text, and ready shows
// the dash.
TEST(DeveloperDiagnostics, RulesInEnglish) {
  // Headroom is the budget minus a reference, which is the maximum while collecting and the p99
  // once there is a verdict. With a budget of 30, a maximum of 20 and a p99 of 18, that gives 10.0
  // while collecting and 12.0 after the verdict; a p99 of 42.5 gives -12.5. While collecting
  // without a maximum, inference still shows the p99, but the budget stands alone.
  const std::vector<DiagnosticsCase> cases = {
      {"empty backend and chunk mode", [](LiveSnapshot& s) { s.backend = ""; s.chunkMode = ""; },
       {{&D::backend, kDash}, {&D::currentChunk, kDash}}},
      {"backend and chunk mode", [](LiveSnapshot& s) { s.backend = "CPU"; s.chunkMode = "chunk16X"; },
       {{&D::backend, "CPU"}, {&D::currentChunk, "chunk16X"}}},
      {"calibration wins over the runtime verdict",
       [](LiveSnapshot& s) { s.calibrationMeasuredOutputs = 8; s.compatibility = 2; s.performanceSamples = 3; s.performanceRequiredSamples = 64; },
       {{&D::assessment, "Passed (8 of 8 samples)"}}},
      {"collecting", [](LiveSnapshot& s) { s.performanceSamples = 37; s.performanceRequiredSamples = 64; },
       {{&D::assessment, "Collecting: 37 of 64 samples"}}},
      {"failed", [](LiveSnapshot& s) { s.performanceSamples = 37; s.performanceRequiredSamples = 64; s.compatibility = 2; },
       {{&D::assessment, "Failed (37 of 64 samples)"}}},
      {"passed", [](LiveSnapshot& s) { s.performanceSamples = 64; s.performanceRequiredSamples = 64; s.compatibility = 1; },
       {{&D::assessment, "Passed (64 of 64 samples)"}}},
      {"in motion without figures", [](LiveSnapshot& s) { s.phase = LivePhase::buffering; },
       {{&D::assessment, "Measuring\u2026"}, {&D::endToEndDelay, "Measuring\u2026"}, {&D::inference, kDash}}},
      {"ready is not in motion", [](LiveSnapshot& s) { s.phase = LivePhase::ready; },
       {{&D::assessment, kDash}, {&D::endToEndDelay, kDash}}},
      {"collecting with a maximum: peak for both",
       [](LiveSnapshot& s) { s.inferenceMs = 12.5; s.maximumInferenceMs = 20; s.inferenceP99Ms = 18; s.inferenceBudgetMs = 30; },
       {{&D::inference, "12.5 ms (peak 20.0 ms)"}, {&D::realtimeBudget, "30.0 ms (headroom 10.0 ms)"}}},
      {"a verdict: p99 for both",
       [](LiveSnapshot& s) { s.compatibility = 1; s.inferenceMs = 12.5; s.maximumInferenceMs = 20; s.inferenceP99Ms = 18; s.inferenceBudgetMs = 30; },
       {{&D::inference, "12.5 ms (p99 18.0 ms)"}, {&D::realtimeBudget, "30.0 ms (headroom 12.0 ms)"}}},
      {"over budget", [](LiveSnapshot& s) { s.compatibility = 2; s.inferenceP99Ms = 42.5; s.inferenceBudgetMs = 30; },
       {{&D::realtimeBudget, "30.0 ms (headroom -12.5 ms)"}}},
      {"collecting without a maximum: p99 for inference, no reference for the budget",
       [](LiveSnapshot& s) { s.inferenceMs = 9.96; s.inferenceP99Ms = 11; s.inferenceBudgetMs = 30; },
       {{&D::inference, "10.0 ms (p99 11.0 ms)"}, {&D::realtimeBudget, "30.0 ms"}}},
      {"current alone", [](LiveSnapshot& s) { s.compatibility = 1; s.inferenceMs = 7; },
       {{&D::inference, "7.0 ms"}, {&D::realtimeBudget, kDash}}},
      {"fallback for inference errors",
       [](LiveSnapshot& s) { s.lastChunkAdaptation = LiveChunkAdaptation{LiveChunkMode::chunk32X, LiveChunkMode::chunk16X, LiveChunkAdaptationReason::inferenceErrors, 40.0, 30.0}; },
       {{&D::lastFallback, "chunk32X \u2192 chunk16X \u00B7 Inference errors"}}},
      {"performance fallback without its figures",
       [](LiveSnapshot& s) { s.lastChunkAdaptation = LiveChunkAdaptation{LiveChunkMode::chunk64X, LiveChunkMode::chunk32X, LiveChunkAdaptationReason::performance, 41.0, std::nullopt}; },
       {{&D::lastFallback, "chunk64X \u2192 chunk32X \u00B7 Too slow for real time"}}},
      {"performance fallback with its figures",
       [](LiveSnapshot& s) { s.lastChunkAdaptation = LiveChunkAdaptation{LiveChunkMode::chunk64X, LiveChunkMode::chunk32X, LiveChunkAdaptationReason::performance, 41.0, 30.0}; },
       {{&D::lastFallback, "chunk64X \u2192 chunk32X \u00B7 Too slow: p99 41.0 ms against a 30.0 ms budget"}}},
      {"measured delay wins", [](LiveSnapshot& s) { s.phase = LivePhase::live; s.liveDelayMs = 180.25; s.estimatedTotalLatencyMs = 150; },
       {{&D::endToEndDelay, "180.2 ms measured"}}},
      {"estimated delay", [](LiveSnapshot& s) { s.estimatedTotalLatencyMs = 150; },
       {{&D::endToEndDelay, "150.0 ms estimated"}}},
      // The engine reports zero for a time it has not measured yet: the placeholder, not "0.0 ms".
      {"waiting for audio: zero times are not measured yet",
       [](LiveSnapshot& s) { s.phase = LivePhase::buffering; s.inferenceMs = 0; s.maximumInferenceMs = 0; s.inferenceP99Ms = 0; s.inferenceBudgetMs = 0; },
       {{&D::inference, kDash}, {&D::realtimeBudget, kDash}}},
      {"a budget without a measured reference has no headroom",
       [](LiveSnapshot& s) { s.inferenceMs = 8; s.maximumInferenceMs = 0; s.inferenceBudgetMs = 30; },
       {{&D::inference, "8.0 ms"}, {&D::realtimeBudget, "30.0 ms"}}},
  };
  // Figures show one decimal: 9.96 becomes 10.0. The delay of 180.25 is exact in binary, so it is
  // a true tie, and the expected 180.2 rounds it to the even digit.
  run(cases, appStrings());
}

TEST(DeveloperDiagnostics, FiguresFollowTheFormattingLocale) {
  const std::vector<DiagnosticsCase> cases = {
      {"over budget", [](LiveSnapshot& s) { s.compatibility = 2; s.inferenceMs = 12.5; s.inferenceP99Ms = 42.5; s.inferenceBudgetMs = 30; },
       {{&D::inference, "12,5 ms (p99 42,5 ms)"}, {&D::realtimeBudget, "30,0 ms (marge -12,5 ms)"}}},
      {"collecting", [](LiveSnapshot& s) { s.performanceSamples = 37; s.performanceRequiredSamples = 64; },
       {{&D::assessment, "Collecte\u00A0: 37 \u00E9chantillons sur 64"}}},
  };
  // Both arguments are French here; the run below changes only the language back to English, which
  // shows that the number format does not follow the interface language.
  run(cases, appStrings(LiveInterfaceLanguage::fr, "fr_FR"));
  // An English interface on a French machine: French numbers in English texts.
  run({{"budget", [](LiveSnapshot& s) { s.compatibility = 1; s.inferenceP99Ms = 42.5; s.inferenceBudgetMs = 30; },
        {{&D::realtimeBudget, "30,0 ms (headroom -12,5 ms)"}}}},
      appStrings(LiveInterfaceLanguage::en, "fr_FR"));
}

// A row's label does not repeat the first word of its value ("Current chunk chunk4X"), in any
// interface language.
TEST(DeveloperDiagnostics, NoLabelRepeatsItsValuesFirstWord) {
  LiveSnapshot snapshot = LiveSnapshot::off();
  // A live phase with a backend and a chunk mode gives those rows real words to compare, where an
  // off snapshot would show dashes.
  snapshot.phase = LivePhase::live;
  snapshot.backend = "CPU";
  snapshot.chunkMode = "chunk4X";
  // Returns the last or the first run of letters in lower case. Digits end a run, so "chunk4X"
  // splits into "chunk" and "x", and its first word equals the last word of "Current chunk": the
  // repetition this test is there to catch.
  const auto word = [](const std::string& text, bool last) {
    std::vector<std::string> words;
    std::string current;
    // The added space ends the last run, which would otherwise never be stored.
    for (const char c : text + " ") {
      // Bytes with the high bit set count as letters, so an accented UTF-8 letter does not split
      // its word; a dash made of such bytes counts as a word too. The cast is needed because
      // isalpha is undefined for negative char values.
      if (std::isalpha(static_cast<unsigned char>(c)) || (c & 0x80)) {
        current += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      } else if (!current.empty()) {
        words.push_back(current);
        current.clear();
      }
    }
    // A text without letters gives an empty string. Two empty results would be equal and fail the
    // check, so a label needs a letter wherever its value has none.
    return words.empty() ? std::string() : last ? words.back() : words.front();
  };
  for (const auto language : {LiveInterfaceLanguage::en, LiveInterfaceLanguage::fr, LiveInterfaceLanguage::es}) {
    // The number format stays the same in all three rounds, so only the words differ between them.
    const LiveStrings strings = appStrings(language, "en_US");
    const LiveDeveloperDiagnostics d(LiveModelProfile::find("medium"), snapshot, summary(), strings);
    for (const auto& row : liveDeveloperRows(d)) {
      SCOPED_TRACE(std::string(rawValue(language)) + ": " + row.value);
      // Compares the two words that meet when a row is read across: the last of the label and the
      // first of the value.
      EXPECT_NE(word(strings.text(row.label), true), word(row.value, false));
    }
  }
}

}  // namespace
}  // namespace marlo
