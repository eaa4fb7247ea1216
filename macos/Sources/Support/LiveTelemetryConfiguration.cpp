/*
 * Turns the bundle's information dictionary into a telemetry configuration, then into the crash
 * reporter's start options. make() reads the required texts first and gives up at the first one
 * missing, so a returned configuration has them all. reporterOptions() only reads the finished
 * configuration and can be called repeatedly. channel and gitCommit are not copied into the
 * options; they stay in the configuration.
 */
#include "Support/LiveTelemetryConfiguration.h"

#include "foundation/text.h"

namespace marlo {
namespace {

std::optional<std::string> nonemptyString(const foundation::Dictionary* info, const std::string& key) {
  const auto* value = foundation::find(info, key);
  const auto* text = value ? value->asString() : nullptr;
  if (!text) return std::nullopt;
  const auto trimmed = foundation::trimWhitespaceAndNewlines(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace

std::optional<LiveTelemetryConfiguration> LiveTelemetryConfiguration::make(const foundation::Dictionary* info) {
  auto dsn = nonemptyString(info, "CrashReportingEndpoint");
  if (!dsn) return std::nullopt;
  auto identifier = nonemptyString(info, "CFBundleIdentifier");
  if (!identifier) return std::nullopt;
  auto version = nonemptyString(info, "CFBundleShortVersionString");
  if (!version) return std::nullopt;
  auto build = nonemptyString(info, "CFBundleVersion");
  if (!build) return std::nullopt;

  LiveTelemetryConfiguration c;
  c.dsn = std::move(*dsn);
  c.releaseName = *identifier + "@" + *version + "+" + *build;
  c.distribution = std::move(*build);
  // Optional texts never stop telemetry: a missing, non-string or blank value takes its default.
  c.environment = nonemptyString(info, "MarloEnvironment").value_or("production");
  c.channel = nonemptyString(info, "MarloReleaseChannel").value_or("direct");
  c.gitCommit = nonemptyString(info, "MarloGitCommit").value_or("unknown");
  return c;
}

crashreporter::Options LiveTelemetryConfiguration::reporterOptions() const {
  crashreporter::Options o;
  o.endpoint = dsn;
  o.releaseName = releaseName;
  o.distribution = distribution;
  o.environment = environment;
  o.errorSampleRate = errorSampleRate;
  o.traceSampleRate = traceSampleRate;
  o.sendsDefaultPII = sendsDefaultPII;
  o.debug = false;
  o.maxBreadcrumbs = 200;
  o.maxCachedReports = 100;
  o.attachStacktrace = true;
  o.attachAllThreads = false;
  o.crashHandler = true;
  o.reportTerminationSignal = false;
  o.reportUncaughtExceptions = true;
  o.sessionTracking = true;
  o.watchdogTerminationTracking = true;
  o.appHangTracking = true;
  o.automaticBreadcrumbs = false;
  o.diagnosticPayloads = true;
  o.attachDiagnosticPayload = false;
  o.asyncTaskStacktraces = true;
  o.networkBreadcrumbs = false;
  o.captureFailedRequests = false;
  o.automaticPerformanceTracing = false;
  o.networkTracking = enablesAutomaticNetworkInstrumentation;
  o.fileIOTracing = false;
  o.coreDataTracing = false;
  // At a rate of 0 the option is left as the reporter's own default instead of being set to 0.
  if (profileSessionSampleRate > 0.0f) o.profileSessionSampleRate = profileSessionSampleRate;
  return o;
}

}  // namespace marlo
