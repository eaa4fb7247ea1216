/*
 * Builds the JSON for message, fatal and transaction events and turns it into text with the home
 * folder shortened. Each builder starts from baseEvent, adds its own fields and takes tags,
 * contexts and breadcrumbs through addScope; serialize then dumps the result and passes the text
 * to replaceHome. The functions share no mutable state and work on what the caller hands them, so
 * they take no locks.
 */
#include "event.h"

#include <execinfo.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "foundation/uuid.h"

namespace crashreporter::detail {
namespace {

nlohmann::json breadcrumbsJson(const std::vector<BreadcrumbRecord>& crumbs) {
  auto out = nlohmann::json::array();
  for (const auto& b : crumbs)
    out.push_back({{"timestamp", isoTimestamp(b.time)},
                   {"level", levelName(b.level)},
                   {"category", b.category},
                   {"message", b.message},
                   {"data", b.data}});
  return out;
}

nlohmann::json baseEvent(const std::string& id, foundation::WallTime time, Level level, const ReleaseInfo& release) {
  return {{"event_id", id},
          {"timestamp", isoTimestamp(time)},
          {"level", levelName(level)},
          {"platform", "native"},
          {"release", release.release},
          {"dist", release.distribution},
          {"environment", release.environment}};
}

// Assigns the whole contexts object, so it must run before a builder adds a context of its own,
// which would otherwise be lost.
void addScope(nlohmann::json& event, const ScopeSnapshot& scope) {
  event["tags"] = scope.tags;
  event["contexts"] = scope.contexts;
  event["breadcrumbs"] = breadcrumbsJson(scope.breadcrumbs);
}

// Bytes from 0x80 up count as name characters, so a UTF-8 name that merely starts like the home
// folder's is not cut in the middle.
bool endsPathComponent(char c) {
  const bool nameChar = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '-' || c == '_' || static_cast<unsigned char>(c) >= 0x80;
  return !nameChar;
}

}  // namespace

std::string newEventId() {
  static const char* digits = "0123456789abcdef";
  const auto bytes = foundation::Uuid::random().bytes();
  std::string out;
  out.reserve(32);
  for (auto b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0xF]);
  }
  return out;
}

std::string isoTimestamp(foundation::WallTime time) {
  using namespace std::chrono;
  const auto ms = floor<milliseconds>(time.time_since_epoch()).count();
  std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  long millis = static_cast<long>(ms % 1000);
  // The division truncates toward zero, so a time before 1970 leaves a negative remainder: -1 ms
  // gives 0 s and -1, which becomes second -1 and 999 ms, 23:59:59.999 of the day before.
  if (millis < 0) millis += 1000, --seconds;
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, millis);
  return buf;
}

std::vector<std::string> currentStack(int skip) {
  void* frames[64];
  const int n = backtrace(frames, 64);
  std::vector<std::string> out;
  // The skipped frames are the innermost ones; a stack no deeper than that gives an empty list,
  // and messageEvent then leaves out the stacktrace.
  if (n <= skip) return out;
  char** symbols = backtrace_symbols(frames + skip, n - skip);
  if (symbols == nullptr) return out;
  for (int i = 0; i < n - skip; ++i) out.emplace_back(symbols[i]);
  std::free(symbols);
  return out;
}

nlohmann::json messageEvent(const std::string& id, foundation::WallTime time, const std::string& message,
                            Level level, const std::vector<std::string>& fingerprint, const std::string& contextName,
                            const Fields& context, const ScopeSnapshot& scope, const ReleaseInfo& release,
                            const std::vector<std::string>& frames) {
  auto event = baseEvent(id, time, level, release);
  event["message"] = message;
  event["fingerprint"] = fingerprint;
  addScope(event, scope);
  // A shared context of the same name is replaced in this event only; the scope itself is
  // untouched.
  if (!contextName.empty()) event["contexts"][contextName] = context;
  if (!frames.empty()) event["stacktrace"] = frames;
  return event;
}

// Release, distribution and environment come from the marker, because the run that crashed may not
// be the release now running.
nlohmann::json fatalEvent(const std::string& id, foundation::WallTime now, const MarkerRecord& marker) {
  using namespace std::chrono;
  foundation::WallTime when = now;
  // Bounded so that a damaged marker cannot overflow the wall clock's nanoseconds.
  if (const auto t = marker.time ? marker.time : marker.started; t && *t >= 0 && *t < (std::int64_t{1} << 34))
    when = foundation::WallTime(duration_cast<foundation::WallTime::duration>(seconds(*t)));
  auto event = baseEvent(id, when, Level::fatal, {marker.release, marker.distribution, marker.environment});
  std::string message;
  if (marker.exceptionType) {
    event["exception"] = {{"type", *marker.exceptionType}, {"value", marker.exceptionValue.value_or("")}};
    message = "Uncaught exception " + *marker.exceptionType;
    if (marker.exceptionValue && !marker.exceptionValue->empty()) message += ": " + *marker.exceptionValue;
  }
  if (marker.signal) {
    nlohmann::json signal = {{"number", *marker.signal}, {"name", signalName(*marker.signal)}};
    if (marker.code) signal["code"] = *marker.code;
    if (marker.address) signal["address"] = *marker.address;
    event["signal"] = signal;
    // An uncaught exception ends in an abort, so a marker can hold both; the exception's text then
    // stays the message and the signal is only added as a field.
    if (message.empty()) message = "Fatal signal " + signalName(*marker.signal);
  }
  if (message.empty()) message = "Fatal crash";
  event["message"] = message;
  event["fingerprint"] = nlohmann::json::array();
  addScope(event, {});
  if (!marker.frames.empty()) event["stacktrace"] = marker.frames;
  return event;
}

nlohmann::json transactionEvent(const std::string& id, const std::string& name, const std::string& operation,
                                foundation::WallTime started, foundation::WallTime finished, const ScopeSnapshot& scope,
                                const ReleaseInfo& release) {
  auto event = baseEvent(id, finished, Level::info, release);
  event["type"] = "transaction";
  event["transaction"] = name;
  event["op"] = operation;
  event["start_timestamp"] = isoTimestamp(started);
  addScope(event, scope);
  return event;
}

std::string serialize(const nlohmann::json& event, const std::string& home) {
  // Invalid UTF-8 in a message or path is replaced by U+FFFD here; the default error handler would
  // throw instead.
  const auto text = event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (home.empty()) return text;
  // The home folder as it appears inside a JSON string.
  auto escaped = nlohmann::json(home).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // Home is matched in its escaped form without the surrounding quotes, since a quote or backslash
  // in the path appears escaped in the text.
  return replaceHome(text, std::string_view(escaped).substr(1, escaped.size() - 2));
}

// With home /home/al/ the trailing slash goes first; then /home/al/x becomes ~/x, while /home/alan
// stays because a name character follows the match.
std::string replaceHome(std::string text, std::string_view home) {
  while (!home.empty() && home.back() == '/') home.remove_suffix(1);
  // A home of / is empty by now and would match everywhere, so the text is returned unchanged.
  if (home.size() < 2) return text;
  std::string out;
  out.reserve(text.size());
  std::size_t from = 0;
  for (;;) {
    const auto at = text.find(home, from);
    if (at == std::string::npos) break;
    const auto end = at + home.size();
    if (end == text.size() || endsPathComponent(text[end])) {
      out.append(text, from, at - from);
      out.push_back('~');
    } else {
      out.append(text, from, end - from);
    }
    from = end;
  }
  out.append(text, from, std::string::npos);
  return out;
}

}  // namespace crashreporter::detail
