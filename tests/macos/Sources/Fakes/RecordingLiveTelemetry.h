// A telemetry port that keeps every breadcrumb and event, for tests. Thread-safe: the engine
// reports from its actor while the test reads.
#pragma once

#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "Support/LiveTelemetryReporting.h"

namespace marlo::fakes {

struct Breadcrumb {
  std::string category;
  std::string message;
  LiveTelemetryData data;
  bool operator==(const Breadcrumb&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Breadcrumb& b) {
  os << "{" << b.category << ", \"" << b.message << "\", {";
  for (const auto& [k, v] : b.data) os << k << ": " << v << ", ";
  return os << "}}";
}

class RecordingLiveTelemetry final : public LiveTelemetryReporting {
 public:
  // `journal`, when given, gets "telemetry.<message>" for each breadcrumb (for checking the
  // order against other fakes on one thread).
  explicit RecordingLiveTelemetry(std::shared_ptr<std::vector<std::string>> journal = nullptr) : journal_(std::move(journal)) {}

  void addBreadcrumb(const std::string& category, const std::string& message, const LiveTelemetryData& data) override {
    std::lock_guard hold(mutex_);
    breadcrumbs_.push_back({category, message, data});
    if (journal_) journal_->push_back("telemetry." + message);
  }
  void capture(const LiveTelemetryEvent& event) override {
    std::lock_guard hold(mutex_);
    events_.push_back(event);
  }

  std::vector<Breadcrumb> breadcrumbs() const {
    std::lock_guard hold(mutex_);
    return breadcrumbs_;
  }
  std::vector<LiveTelemetryEvent> events() const {
    std::lock_guard hold(mutex_);
    return events_;
  }
  void clear() {
    std::lock_guard hold(mutex_);
    breadcrumbs_.clear();
    events_.clear();
  }

 private:
  std::shared_ptr<std::vector<std::string>> journal_;
  mutable std::mutex mutex_;
  std::vector<Breadcrumb> breadcrumbs_;
  std::vector<LiveTelemetryEvent> events_;
};

}  // namespace marlo::fakes
