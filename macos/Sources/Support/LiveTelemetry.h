// The process-wide facade for crash and error telemetry: started once at launch when the bundle
// carries a reporting configuration, then the one way the application and the engine report
// events, breadcrumbs, transactions and the engine's state to the crash and error reporter.
//
// Contract:
//   - Every operation may be called from any thread, never throws and never fails its caller.
//   - Until start() succeeds every operation does nothing and startTransaction() gives null;
//     an incomplete configuration keeps it so for the life of the object.
//   - One lock guards only the started flag. It is held around the reporter's start, so racing
//     starts perform one; every other reporter call is made after it is released, so the
//     reporter is never called under a lock of ours but at start.
//   - Breadcrumb data and the engine context pass LiveTelemetrySanitizer::context(); a
//     captured event's context is sent as it stands.
//
// shared() is the process's instance, over the process's crashreporter::Reporter: started, it
// installs the crash handler, writes events to the private outbox and sends them over https.
// Tests build their own instances over a recording fake or a reporter of their own.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "Models/LiveSnapshot.h"
#include "Support/LiveHardwareProfile.h"
#include "Support/LiveTelemetryEvent.h"
#include "Support/LiveTelemetryReporting.h"
#include "crashreporter/crash_reporter.h"
#include "foundation/bundle.h"

namespace marlo {

// A reporter transaction handed to whoever opened it; share it between tasks freely. finish()
// ends it at most once, however many threads race; dropping the last reference without
// finish() drops the transaction unfinished.
class LiveTelemetryTransaction {
 public:
  explicit LiveTelemetryTransaction(std::unique_ptr<crashreporter::Span> span);
  LiveTelemetryTransaction(const LiveTelemetryTransaction&) = delete;
  LiveTelemetryTransaction& operator=(const LiveTelemetryTransaction&) = delete;

  void finish() noexcept;

 private:
  std::mutex mutex_;
  std::unique_ptr<crashreporter::Span> span_;  // present until the first finish()
};

class LiveTelemetry final : public LiveTelemetryReporting {
 public:
  // `reporter` must outlive this object. `hardwareProfile` is read once per successful start.
  explicit LiveTelemetry(crashreporter::CrashReporter& reporter,
                         LiveHardwareProfile (*hardwareProfile)() = &LiveHardwareProfile::current);
  LiveTelemetry(const LiveTelemetry&) = delete;
  LiveTelemetry& operator=(const LiveTelemetry&) = delete;

  static LiveTelemetry& shared();

  // Reads the configuration from the bundle's information dictionary (none counts as empty)
  // and, the first time it is complete, starts the reporter, sets the tags "release_channel",
  // "git_commit", "architecture", "macos_version" (the kernel release), "hardware_chip_family",
  // "hardware_chip_class", "hardware_logical_processor_count" and "hardware_memory_gb", and adds
  // the breadcrumb "app.lifecycle" / "Marlo Live launched" / {"operation": "launch"}. Later
  // calls change nothing.
  void start(const foundation::Bundle& bundle) noexcept;
  void start(const foundation::Dictionary* info) noexcept;
  bool isStarted() const noexcept;

  // The event as a message: its level, its fingerprint and its context as "marlo_live".
  void capture(const LiveTelemetryEvent& event) noexcept override;
  // An info-level breadcrumb with the sanitized data.
  void addBreadcrumb(const std::string& category, const std::string& message,
                     const LiveTelemetryContext& data) noexcept override;
  // Tags "live_phase" and "live_model" and the context "live_engine" (engineContext(snapshot),
  // sanitized), replacing the previous ones.
  void updateEngineContext(const LiveSnapshot& snapshot) noexcept;
  // Null while telemetry is off.
  std::shared_ptr<LiveTelemetryTransaction> startTransaction(const std::string& name,
                                                             const std::string& operation) noexcept;
  // Sends what the reporter holds, waiting at most `timeout`. Called once, at shutdown.
  void flush(std::chrono::milliseconds timeout) noexcept;

  // The engine context of a snapshot: "app_phase", "model_id", "dropped_input_frames",
  // "missing_frames" and "latency_measurement_count" always; "backend", "wet_coverage",
  // "inference_max_ms" and "inference_p99_ms" when present. Fractional values are written with
  // decimalTextWithFraction(), counts as decimal integers.
  static LiveTelemetryContext engineContext(const LiveSnapshot& snapshot);

 private:
  crashreporter::CrashReporter& reporter_;
  LiveHardwareProfile (*hardwareProfile_)();
  mutable std::mutex mutex_;
  bool isStarted_ = false;  // guarded by mutex_; set once, never cleared
};

}  // namespace marlo
