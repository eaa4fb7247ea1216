// A reporter that keeps and sends nothing: every call returns at once.
#pragma once

#include "crashreporter/crash_reporter.h"

namespace crashreporter {

// Answers the interface without holding any state, so calls may come from any thread in any order;
// an empty identifier tells the caller that nothing was captured.
class NoopReporter final : public CrashReporter {
 public:
  void start(const Options&) noexcept override {}
  void setTag(const std::string&, const std::string&) noexcept override {}
  void setContext(const std::string&, const Fields&) noexcept override {}
  std::string captureMessage(const std::string&, Level, const std::vector<std::string>&, const std::string&,
                             const Fields&) noexcept override {
    return {};
  }
  void addBreadcrumb(Level, const std::string&, const std::string&, const Fields&) noexcept override {}
  std::unique_ptr<Span> startTransaction(const std::string&, const std::string&) noexcept override;
  // Nothing is ever held, so nothing can be left unsent and the answer is true without waiting.
  bool flush(std::chrono::milliseconds) noexcept override { return true; }
};

}  // namespace crashreporter
