/*
 * Provides a reporter's do-nothing span, so that callers still get an object to finish, and the
 * lower-case names of levels.
 */
#include "crashreporter/noop_reporter.h"

namespace crashreporter {
namespace {
class NoopSpan final : public Span {
 public:
  void finish() noexcept override {}
};
}  // namespace

std::unique_ptr<Span> NoopReporter::startTransaction(const std::string&, const std::string&) noexcept {
  return std::make_unique<NoopSpan>();
}

const char* levelName(Level level) noexcept {
  switch (level) {
    case Level::debug: return "debug";
    case Level::info: return "info";
    case Level::warning: return "warning";
    case Level::error: return "error";
    case Level::fatal: return "fatal";
  }
  // Reached by a value that no case lists.
  return "error";
}

}  // namespace crashreporter
