/*
 * Forwards events, breadcrumbs, engine state and transactions to a crash reporter once a complete
 * configuration has started it. The started flag is the gate: start() sets it under the mutex, and
 * the reporting calls read it through isStarted() before they touch the reporter. Exceptions
 * caught here are swallowed, so a report may be lost without the caller noticing.
 */
#include "Support/LiveTelemetry.h"

#include <utility>

#include "Support/DecimalText.h"
#include "Support/LiveTelemetryConfiguration.h"
#include "crashreporter/reporter.h"
#include "foundation/process_info.h"

namespace marlo {

LiveTelemetryTransaction::LiveTelemetryTransaction(std::unique_ptr<crashreporter::Span> span)
    : span_(std::move(span)) {}

void LiveTelemetryTransaction::finish() noexcept {
  std::unique_ptr<crashreporter::Span> span;
  {
    std::lock_guard lock(mutex_);
    // Moving the span out leaves the member null, so a second or racing call finds nothing to
    // finish.
    span = std::move(span_);
  }
  // Finished outside the lock: the reporter is never called under one of ours.
  if (span) span->finish();
}

LiveTelemetry::LiveTelemetry(crashreporter::CrashReporter& reporter, LiveHardwareProfile (*hardwareProfile)())
    : reporter_(reporter), hardwareProfile_(hardwareProfile) {}

LiveTelemetry& LiveTelemetry::shared() {
  // Leaked on purpose: engine threads may still report while static destructors run. The
  // process's reporter stays inert (no outbox, no crash handler, no network) until start()
  // finds a complete configuration; it closes itself at exit.
  static auto* telemetry = new LiveTelemetry(crashreporter::Reporter::shared());
  return *telemetry;
}

void LiveTelemetry::start(const foundation::Bundle& bundle) noexcept { start(bundle.infoDictionary()); }

void LiveTelemetry::start(const foundation::Dictionary* info) noexcept {
  try {
    const auto configuration = LiveTelemetryConfiguration::make(info);
    // Leaves the flag untouched, so a later call with a complete configuration can still start.
    if (!configuration) return;
    {
      std::lock_guard lock(mutex_);
      if (isStarted_) return;
      reporter_.start(configuration->reporterOptions());
      // Set after the reporter's start has returned; an exception from there would leave telemetry
      // off and a later start possible.
      isStarted_ = true;
    }
    // Runs with the mutex released. addBreadcrumb() below locks it again through isStarted(), and
    // std::mutex is not recursive, so widening the locked block over that call would deadlock.
    // Since the flag is already set, another thread's event can reach the reporter before the tags
    // are in place.
    const auto profile = hardwareProfile_();
    const std::pair<const char*, std::string> tags[] = {
        {"release_channel", configuration->channel},
        {"git_commit", configuration->gitCommit},
        {"architecture", std::string(LiveHardwareProfile::kArchitecture)},
        {"macos_version", foundation::ProcessInfo::current().operatingSystemVersion()},
        {"hardware_chip_family", profile.chipFamily},
        {"hardware_chip_class", profile.chipClass},
        {"hardware_logical_processor_count", std::to_string(profile.logicalProcessorCount)},
        {"hardware_memory_gb", std::to_string(profile.memoryGigabytes)},
    };
    for (const auto& [key, value] : tags) reporter_.setTag(key, value);
    addBreadcrumb("app.lifecycle", "Marlo Live launched", {{"operation", "launch"}});
  } catch (...) {
    // Telemetry is best effort: a failed allocation leaves it as far as it got.
  }
}

// A true answer stays true after the lock is released, because the flag is never cleared. A false
// one may be outdated at once, and a report made during startup is then dropped.
bool LiveTelemetry::isStarted() const noexcept {
  std::lock_guard lock(mutex_);
  return isStarted_;
}

void LiveTelemetry::capture(const LiveTelemetryEvent& event) noexcept {
  if (!isStarted()) return;
  // Any level other than error is sent as a warning.
  const auto level =
      event.level == LiveTelemetryLevel::error ? crashreporter::Level::error : crashreporter::Level::warning;
  reporter_.captureMessage(event.message, level, event.fingerprint, "marlo_live", event.context);
}

void LiveTelemetry::addBreadcrumb(const std::string& category, const std::string& message,
                                  const LiveTelemetryContext& data) noexcept {
  if (!isStarted()) return;
  try {
    reporter_.addBreadcrumb(crashreporter::Level::info, category, message, LiveTelemetrySanitizer::context(data));
  } catch (...) {
  }
}

void LiveTelemetry::updateEngineContext(const LiveSnapshot& snapshot) noexcept {
  if (!isStarted()) return;
  try {
    // Built and sanitized before the first tag is set, so a failure here leaves the previous tags
    // and context together instead of mixing new tags with an old context.
    const auto context = LiveTelemetrySanitizer::context(engineContext(snapshot));
    reporter_.setTag("live_phase", std::string(rawValue(snapshot.phase)));
    reporter_.setTag("live_model", snapshot.modelID);
    reporter_.setContext("live_engine", context);
  } catch (...) {
  }
}

std::shared_ptr<LiveTelemetryTransaction> LiveTelemetry::startTransaction(const std::string& name,
                                                                          const std::string& operation) noexcept {
  if (!isStarted()) return nullptr;
  try {
    return std::make_shared<LiveTelemetryTransaction>(reporter_.startTransaction(name, operation));
  } catch (...) {
    // Null can therefore also mean a failed allocation, so callers must check the result even when
    // telemetry has started.
    return nullptr;
  }
}

void LiveTelemetry::flush(std::chrono::milliseconds timeout) noexcept {
  if (!isStarted()) return;
  reporter_.flush(timeout);
}

// Returns the values unsanitized; updateEngineContext() cleans them before they reach the
// reporter, and another caller would have to do the same.
LiveTelemetryContext LiveTelemetry::engineContext(const LiveSnapshot& snapshot) {
  LiveTelemetryContext context{
      {"app_phase", std::string(rawValue(snapshot.phase))},
      {"model_id", snapshot.modelID},
      {"dropped_input_frames", std::to_string(snapshot.droppedInputFrames)},
      {"missing_frames", std::to_string(snapshot.missingFrames)},
      {"latency_measurement_count", std::to_string(snapshot.latencyMeasurementCount)},
  };
  // An absent reading adds no key, which keeps "not measured" distinct from a measured zero, such
  // as a wet coverage of 0.
  if (snapshot.backend) context["backend"] = *snapshot.backend;
  if (snapshot.wetCoverage) context["wet_coverage"] = decimalTextWithFraction(*snapshot.wetCoverage);
  if (snapshot.maximumInferenceMs) context["inference_max_ms"] = decimalTextWithFraction(*snapshot.maximumInferenceMs);
  if (snapshot.inferenceP99Ms) context["inference_p99_ms"] = decimalTextWithFraction(*snapshot.inferenceP99Ms);
  return context;
}

}  // namespace marlo
