// The narrow telemetry port the store and the engine talk to: breadcrumbs and captured events.
//
// The process-wide telemetry facade implements it (it does nothing until telemetry was started,
// sanitizes breadcrumb data against its allow-list, and never fails its caller). Until that
// facade is plugged in, NullLiveTelemetry stands in; tests use a recording fake. Callers pass
// what they mean to report, keys outside the allow-list included: filtering is the facade's
// work, not theirs.
//
// Threads: every implementation is callable from any thread and must not block on the caller's
// executor (the engine reports from its actor, the store from the main thread).
#pragma once

#include <string>

#include "Support/LiveTelemetryEvent.h"

namespace marlo {

// Breadcrumb data: string keys to string values.
using LiveTelemetryData = LiveTelemetryContext;

// Breadcrumb categories used by the application and the engine.
inline constexpr const char* kTelemetryUserAction = "user.action";
inline constexpr const char* kTelemetryAppLifecycle = "app.lifecycle";
inline constexpr const char* kTelemetryEngineLifecycle = "engine.lifecycle";

class LiveTelemetryReporting {
 public:
  virtual ~LiveTelemetryReporting() = default;
  virtual void addBreadcrumb(const std::string& category, const std::string& message, const LiveTelemetryData& data) = 0;
  virtual void capture(const LiveTelemetryEvent& event) = 0;
};

// Reports nothing: telemetry that was never started.
class NullLiveTelemetry final : public LiveTelemetryReporting {
 public:
  void addBreadcrumb(const std::string&, const std::string&, const LiveTelemetryData&) override {}
  void capture(const LiveTelemetryEvent&) override {}
};

}  // namespace marlo
