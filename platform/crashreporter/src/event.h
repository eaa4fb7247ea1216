// Building and writing report events: the JSON that goes to the outbox and over the wire.
//
//   {"event_id", "timestamp", "level", "platform": "native", "message", "fingerprint",
//    "release", "dist", "environment", "tags", "contexts", "breadcrumbs", "stacktrace",
//    and for a crash "exception" and "signal", for a transaction "type", "transaction", "op",
//    "start_timestamp"}
//
// Never the host name, the user, the arguments or the environment. serialize() replaces the
// home folder by "~" in the finished text, so no path, frame or message carries it.
#pragma once

#include <nlohmann/json.hpp>

#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "crashreporter/crash_reporter.h"
#include "crashreporter/marker.h"
#include "foundation/wall_clock.h"

namespace crashreporter::detail {

struct BreadcrumbRecord {
  foundation::WallTime time;
  Level level = Level::info;
  std::string category;
  std::string message;
  Fields data;
};

struct ScopeSnapshot {
  Fields tags;
  std::map<std::string, Fields> contexts;
  std::vector<BreadcrumbRecord> breadcrumbs;  // oldest first
};

struct ReleaseInfo {
  std::string release;
  std::string distribution;
  std::string environment;
};

std::string newEventId();  // 32 lower-case hex digits
std::string isoTimestamp(foundation::WallTime time);  // "2026-01-01T00:00:00.000Z"

// The calling thread's frames (backtrace_symbols lines), leaving out the `skip` innermost.
std::vector<std::string> currentStack(int skip);

nlohmann::json messageEvent(const std::string& id, foundation::WallTime time, const std::string& message,
                            Level level, const std::vector<std::string>& fingerprint, const std::string& contextName,
                            const Fields& context, const ScopeSnapshot& scope, const ReleaseInfo& release,
                            const std::vector<std::string>& frames);

// The fatal event of a crashed run, from its marker: the crashed run's release, dist and
// environment, and the time of the crash (the run's start when the crash wrote none).
nlohmann::json fatalEvent(const std::string& id, foundation::WallTime now, const MarkerRecord& marker);

nlohmann::json transactionEvent(const std::string& id, const std::string& name, const std::string& operation,
                                foundation::WallTime started, foundation::WallTime finished, const ScopeSnapshot& scope,
                                const ReleaseInfo& release);

// Compact JSON (invalid UTF-8 replaced) with `home` replaced by "~".
std::string serialize(const nlohmann::json& event, const std::string& home);

// Every occurrence of `home` (without its trailing '/') that ends a path component becomes
// "~". A home of "/" or "" replaces nothing.
std::string replaceHome(std::string text, std::string_view home);

}  // namespace crashreporter::detail
