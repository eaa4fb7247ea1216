/*
 * Formats the engine's figures as the developer section's texts. The constructor calls one helper
 * per computed text, and liveDeveloperRows() pairs the results with their labels. The helpers
 * share no state; each tries its sources in order of preference and ends in a dash when nothing is
 * known. Because inference() and realtimeBudget() both choose between peak and p99 by the
 * compatibility value, a change to one choice usually concerns the other.
 */
#include "Views/LiveDeveloperDiagnostics.h"

#include <cmath>

namespace marlo {

namespace {

std::string orDash(const std::optional<std::string>& text) {
  return text && !text->empty() ? *text : std::string(kDeveloperDash);
}

// Decides between "measuring" and a dash when a figure is missing: in these phases one may still
// arrive.
bool isInMotion(LivePhase phase) {
  return phase == LivePhase::buffering || phase == LivePhase::live || phase == LivePhase::recovering;
}

// A time the engine has measured. The engine reports zero for a time it has not measured yet
// (while it waits for audio, or before the budget is known): that is shown as not there.
std::optional<double> measured(std::optional<double> ms) {
  // Also turns negative, infinite and NaN times into missing ones. The presence test comes first,
  // so an empty optional is never dereferenced.
  return ms && std::isfinite(*ms) && *ms > 0.0 ? ms : std::nullopt;
}

// "%.1f ms" through the strings' decimal formatter: the locale's separator, no printf.
std::string ms(const LiveStrings& strings, double value) { return strings.decimal(value, 1) + " ms"; }

std::string assessment(const LiveSnapshot& s, const LiveStrings& strings) {
  // A calibration count outranks the performance samples, even when compatibility is 2. The one
  // count fills both places, so 12 outputs read as 12 of 12.
  if (s.calibrationMeasuredOutputs != 0) {
    return strings.text(LiveStringKey::developerAssessmentPass, {s.calibrationMeasuredOutputs, s.calibrationMeasuredOutputs});
  }
  if (s.performanceRequiredSamples != 0) {
    // Any value other than 1 or 2 counts as still collecting. With compatibility 0, 30 samples and
    // 100 required, the text is the collecting one with 30 and 100.
    const LiveStringKey key = s.compatibility == 1   ? LiveStringKey::developerAssessmentPass
                              : s.compatibility == 2 ? LiveStringKey::developerAssessmentFail
                                                     : LiveStringKey::developerAssessmentCollecting;
    return strings.text(key, {s.performanceSamples, s.performanceRequiredSamples});
  }
  if (isInMotion(s.phase)) return strings.text(LiveStringKey::developerMeasuring);
  return kDeveloperDash;
}

std::string inference(const LiveSnapshot& s, const LiveStrings& strings) {
  const auto inferenceMs = measured(s.inferenceMs);
  if (!inferenceMs) return kDeveloperDash;
  const std::string current = ms(strings, *inferenceMs);
  const auto maximum = measured(s.maximumInferenceMs);
  const auto p99 = measured(s.inferenceP99Ms);
  // With compatibility 0, a current time of 8.0, a maximum of 12.5 and a p99 of 11.0, the peak
  // 12.5 is shown. Without the maximum, the p99 below is used even at compatibility 0.
  if (s.compatibility == 0 && maximum) {
    return strings.text(LiveStringKey::developerInferencePeak, {current, ms(strings, *maximum)});
  }
  if (p99) return strings.text(LiveStringKey::developerInferenceP99, {current, ms(strings, *p99)});
  return current;
}

std::string realtimeBudget(const LiveSnapshot& s, const LiveStrings& strings) {
  const auto budgetMs = measured(s.inferenceBudgetMs);
  if (!budgetMs) return kDeveloperDash;
  const double budget = *budgetMs;
  // Unlike inference(), this doesn't fall back to the other figure: at compatibility 0 without a
  // maximum, the budget stands alone even if a p99 exists.
  const std::optional<double> reference = measured(s.compatibility != 0 ? s.inferenceP99Ms : s.maximumInferenceMs);
  if (!reference) return ms(strings, budget);
  // The difference keeps its sign. A budget of 20.0 with a reference of 14.5 leaves 5.5; with a
  // reference of 23.0 it gives -3.0, meaning over budget.
  return strings.text(LiveStringKey::developerBudgetHeadroom, {ms(strings, budget), ms(strings, budget - *reference)});
}

std::string lastFallback(const LiveSnapshot& s, const LiveStrings& strings) {
  if (!s.lastChunkAdaptation) return kDeveloperDash;
  const LiveChunkAdaptation& a = *s.lastChunkAdaptation;
  // The detailed reason needs both figures, tested for presence only and not through measured(),
  // so a stored zero is printed as a time.
  const std::string reason =
      a.reason == LiveChunkAdaptationReason::performance && a.inferenceP99Ms && a.inferenceBudgetMs
          ? strings.text(LiveStringKey::developerReasonPerformanceDetail,
                         {ms(strings, *a.inferenceP99Ms), ms(strings, *a.inferenceBudgetMs)})
          : strings.chunkAdaptationReason(a.reason);
  return std::string(rawValue(a.from)) + " \u2192 " + std::string(rawValue(a.to)) + " \u00B7 " + reason;
}

std::string endToEndDelay(const LiveSnapshot& s, const LiveStrings& strings) {
  // A measured delay wins over an estimate, and the phase matters only when both are absent. Here
  // too, presence alone decides, so zero is shown as a value.
  if (s.liveDelayMs) return strings.text(LiveStringKey::developerLatencyMeasured, {ms(strings, *s.liveDelayMs)});
  if (s.estimatedTotalLatencyMs) {
    return strings.text(LiveStringKey::developerLatencyEstimated, {ms(strings, *s.estimatedTotalLatencyMs)});
  }
  if (isInMotion(s.phase)) return strings.text(LiveStringKey::developerMeasuring);
  return kDeveloperDash;
}

}  // namespace

// The marlo:: qualifiers are needed: inside the constructor a plain name such as assessment means
// the member string, which hides the helper function. Each initializer reads only the parameters,
// so none depends on another member being ready.
LiveDeveloperDiagnostics::LiveDeveloperDiagnostics(const LiveModelProfile& profile, const LiveSnapshot& snapshot,
                                                   const LiveChunkPreferenceSummary& summary, const LiveStrings& strings)
    : model(profile.name + " (" + profile.id + ")"),
      backend(orDash(snapshot.backend)),
      currentChunk(orDash(snapshot.chunkMode)),
      assessment(marlo::assessment(snapshot, strings)),
      inference(marlo::inference(snapshot, strings)),
      realtimeBudget(marlo::realtimeBudget(snapshot, strings)),
      lastFallback(marlo::lastFallback(snapshot, strings)),
      nextStart(std::string(rawValue(summary.nextStartMode)) + " \u00B7 " + strings.chunkSource(summary.source)),
      endToEndDelay(marlo::endToEndDelay(snapshot, strings)) {}

// The order here is the order on screen. LiveDeveloperSection creates kRows (9) rows and ignores
// model rows beyond them, so a tenth entry would also need that constant raised.
std::vector<LiveDeveloperRow> liveDeveloperRows(const LiveDeveloperDiagnostics& d) {
  return {
      {LiveStringKey::developerModel, d.model},
      {LiveStringKey::developerBackend, d.backend},
      {LiveStringKey::developerCurrentChunk, d.currentChunk},
      {LiveStringKey::developerAssessment, d.assessment},
      {LiveStringKey::developerInference, d.inference},
      {LiveStringKey::developerRealtimeBudget, d.realtimeBudget},
      {LiveStringKey::developerLastFallback, d.lastFallback},
      {LiveStringKey::developerNextStart, d.nextStart},
      {LiveStringKey::developerEndToEndDelay, d.endToEndDelay},
  };
}

}  // namespace marlo
