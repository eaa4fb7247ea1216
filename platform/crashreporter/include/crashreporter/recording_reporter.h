// A fake reporter for tests: records every call, thread-safely, and sends nothing.
//
// Unlike the real reporter it records calls made before start() too, so a test can see that a
// caller did not make them. calls() lists the operations in the order they arrived ("start",
// "setTag", "setContext", "captureMessage", "addBreadcrumb", "startTransaction", "finish",
// "flush"). A start hook runs inside start(), on the caller's thread, so a test can look at
// what the caller holds at that moment (for example that its lock is taken).
#pragma once

#include <functional>
#include <mutex>

#include "crashreporter/crash_reporter.h"

namespace crashreporter {

class RecordingReporter final : public CrashReporter {
 public:
  struct Message {
    std::string message;
    Level level = Level::error;
    std::vector<std::string> fingerprint;
    std::string contextName;
    Fields context;
    std::string id;
  };
  struct Breadcrumb {
    Level level = Level::info;
    std::string category;
    std::string message;
    Fields data;
  };
  struct Transaction {
    std::string name;
    std::string operation;
    int finishCount = 0;  // how many times the span really finished (at most 1)
  };

  RecordingReporter();

  void start(const Options& options) noexcept override;
  void setTag(const std::string& key, const std::string& value) noexcept override;
  void setContext(const std::string& name, const Fields& values) noexcept override;
  std::string captureMessage(const std::string& message, Level level, const std::vector<std::string>& fingerprint,
                             const std::string& contextName, const Fields& context) noexcept override;
  void addBreadcrumb(Level level, const std::string& category, const std::string& message,
                     const Fields& data) noexcept override;
  std::unique_ptr<Span> startTransaction(const std::string& name, const std::string& operation) noexcept override;
  bool flush(std::chrono::milliseconds timeout) noexcept override;

  void setStartHook(std::function<void()> hook);

  std::vector<Options> starts() const;
  Fields tags() const;                        // current shared-scope tags
  std::map<std::string, Fields> contexts() const;  // current shared-scope contexts
  std::vector<Message> messages() const;
  std::vector<Breadcrumb> breadcrumbs() const;
  std::vector<Transaction> transactions() const;
  std::vector<std::chrono::milliseconds> flushes() const;
  std::vector<std::string> calls() const;

 private:
  struct State;
  class RecordingSpan;
  std::shared_ptr<State> state_;  // shared with the spans, which may outlive the reporter
};

}  // namespace crashreporter
