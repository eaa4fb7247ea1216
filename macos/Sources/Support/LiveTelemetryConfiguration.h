// What crash and error telemetry is started with, read from the bundle's information
// dictionary. Without an endpoint, an identifier, a version and a build telemetry stays off.
#pragma once

#include <optional>
#include <string>

#include "crashreporter/crash_reporter.h"
#include "foundation/value.h"

namespace marlo {

struct LiveTelemetryConfiguration {
  std::string dsn;           // CrashReportingEndpoint
  std::string releaseName;   // "<CFBundleIdentifier>@<CFBundleShortVersionString>+<CFBundleVersion>"
  std::string distribution;  // CFBundleVersion
  std::string environment;   // MarloEnvironment, else "production"
  std::string channel;       // MarloReleaseChannel, else "direct"
  std::string gitCommit;     // MarloGitCommit, else "unknown"
  double errorSampleRate = 1.0;
  double traceSampleRate = 0.0;
  bool sendsDefaultPII = false;
  bool enablesAutomaticNetworkInstrumentation = false;
  float profileSessionSampleRate = 0.0f;

  bool operator==(const LiveTelemetryConfiguration&) const = default;

  // Nothing when the endpoint, identifier, short version or build is missing. A value counts
  // only when it is a string that is not blank once whitespace and line breaks are trimmed
  // from both ends (the trimmed text is used); so a numeric CFBundleVersion keeps telemetry off.
  // A null dictionary counts as empty.
  static std::optional<LiveTelemetryConfiguration> make(const foundation::Dictionary* info);

  // The reporter's start options: the four texts and the fixed choices above, and every other
  // option as telemetry wants it (200 breadcrumbs, 100 cached reports, crash handler on, no
  // automatic instrumentation). Profiling is configured only when its rate is above 0.
  crashreporter::Options reporterOptions() const;
};

}  // namespace marlo
