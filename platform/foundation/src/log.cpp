/*
 * Turns a printf-style format and typed arguments into a log message, hides string arguments
 * unless the format marks them public, and passes the result to a sink. Logger picks its own sink
 * or the process-wide one at each call, then formats the text with formatLogMessage before the
 * sink sees it. The console sink filters by level and writes to stderr, syslog or both, while the
 * recording sink keeps entries in memory. The process-wide sink lives in one slot guarded by a
 * mutex and is handed out as a shared_ptr, so a thread that is still writing keeps a replaced sink
 * alive.
 */
#include "foundation/log.h"

#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace foundation {

namespace {

constexpr const char* kPrivate = "<private>";

// Tries a stack buffer first and formats again on the heap when the result is too long. The type
// of `value` must match the conversion in `pattern`, since snprintf cannot check it. If formatting
// fails, the pattern itself is returned.
std::string printfOne(const std::string& pattern, auto value) {
  char small[128];
  const int n = std::snprintf(small, sizeof small, pattern.c_str(), value);
  if (n < 0) return pattern;
  // snprintf's count leaves out the terminator, so 127 characters fit in `small` but 128 need the
  // second pass.
  if (static_cast<std::size_t>(n) < sizeof small) return std::string(small, static_cast<std::size_t>(n));
  std::string big(static_cast<std::size_t>(n) + 1, '\0');
  std::snprintf(big.data(), big.size(), pattern.c_str(), value);
  big.resize(static_cast<std::size_t>(n));
  return big;
}

// `flags` holds the flags, width and precision as written; `conv` the final conversion letter.
std::string renderArg(const LogArg& arg, const std::string& flags, char conv) {
  const auto& v = arg.value();
  const bool integerConv = conv == 'd' || conv == 'i' || conv == 'u' || conv == 'x' || conv == 'X';
  const bool realConv = conv == 'f' || conv == 'e' || conv == 'g' || conv == 'F' || conv == 'E' || conv == 'G';
  // Strings ignore both the conversion and the flags, so "%10s" adds no padding.
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  if (const auto* b = std::get_if<bool>(&v)) {
    if (integerConv) return *b ? "1" : "0";
    return *b ? "true" : "false";
  }
  if (const auto* i = std::get_if<std::int64_t>(&v)) {
    if (integerConv) {
      const bool asUnsigned = conv == 'u' || conv == 'x' || conv == 'X';
      // Negative values stay signed decimal under unsigned and hex conversions: -1 with "%x" gives
      // "-1", not sixteen f digits.
      if (asUnsigned && *i < 0) return printfOne("%" + flags + "lld", static_cast<long long>(*i));
      return printfOne("%" + flags + "ll" + conv, static_cast<long long>(*i));
    }
    if (realConv) return printfOne("%" + flags + conv, static_cast<double>(*i));
    return std::to_string(*i);
  }
  if (const auto* u = std::get_if<std::uint64_t>(&v)) {
    if (integerConv) {
      // Switching to 'u' keeps values above INT64_MAX from printing as negative numbers.
      const char c = (conv == 'd' || conv == 'i') ? 'u' : conv;
      return printfOne("%" + flags + "ll" + c, static_cast<unsigned long long>(*u));
    }
    if (realConv) return printfOne("%" + flags + conv, static_cast<double>(*u));
    return std::to_string(*u);
  }
  const double d = std::get<double>(v);
  if (realConv) return printfOne("%" + flags + conv, d);
  // A real number under a non-real conversion such as "%d" falls back to "%g" and drops its flags.
  return printfOne("%g", d);
}

// strchr also matches the terminator, so '\0' has to be ruled out first.
bool isFlagOrDigit(char c) { return c != '\0' && std::strchr("-+ #0123456789.", c) != nullptr; }

// Width and precision of at most three digits each; anything larger is shown as written.
bool saneFlags(const std::string& flags) {
  // Counts consecutive digits; any other character resets the count, so "100.100" passes and
  // "1000" fails. This bounds the padding a format can ask for.
  int run = 0;
  for (char c : flags) {
    run = (c >= '0' && c <= '9') ? run + 1 : 0;
    if (run > 3) return false;
  }
  return true;
}

}  // namespace

const char* logLevelName(LogLevel level) noexcept {
  switch (level) {
    case LogLevel::debug: return "debug";
    case LogLevel::info: return "info";
    case LogLevel::notice: return "notice";
    case LogLevel::error: return "error";
    case LogLevel::fault: return "fault";
  }
  return "info";
}

// Arguments are used up in order and surplus ones are ignored. With "disk" and 3, "%s: %d" gives
// "<private>: 3", while "%{public}s: %d" gives "disk: 3".
std::string formatLogMessage(const char* format, std::initializer_list<LogArg> args) {
  std::string out;
  if (format == nullptr) return out;
  auto next = args.begin();
  const char* p = format;
  while (*p != '\0') {
    if (*p != '%') {
      out.push_back(*p++);
      continue;
    }
    const char* start = p++;
    if (*p == '%') {
      out.push_back('%');
      ++p;
      continue;
    }
    enum class Privacy { unspecified, publicValue, privateValue } privacy = Privacy::unspecified;
    if (*p == '{') {
      const char* close = std::strchr(p, '}');
      if (close == nullptr) {
        // Without a closing brace the rest of the format is copied as written and parsing ends.
        out.append(start);
        break;
      }
      // Tags other than these two leave the privacy unspecified, so the default for the argument's
      // type applies.
      const std::string tag(p + 1, close);
      if (tag == "public") privacy = Privacy::publicValue;
      else if (tag == "private") privacy = Privacy::privateValue;
      p = close + 1;
    }
    std::string flags;
    while (*p != '\0' && isFlagOrDigit(*p)) flags.push_back(*p++);
    while (*p == 'l' || *p == 'h' || *p == 'z' || *p == 'j' || *p == 't' || *p == 'q') ++p;  // lengths: the argument's own type decides
    const char conv = *p;
    if (conv == '\0' || std::strchr("s@diuxXfeEgGF", conv) == nullptr || next == args.end() || !saneFlags(flags)) {
      // Unknown conversion or no argument left: show the specifier as written.
      const char* end = conv == '\0' ? p : p + 1;
      // No argument is consumed here, so in "%k %d" the first argument still goes to "%d".
      out.append(start, end);
      p = end;
      continue;
    }
    ++p;
    const LogArg& arg = *next++;
    const bool isString = std::holds_alternative<std::string>(arg.value());
    // The default depends on the argument's type, not the conversion: a string passed to "%d" is
    // hidden too, while numbers and booleans are shown.
    const bool redact = privacy == Privacy::privateValue || (privacy == Privacy::unspecified && isString);
    out += redact ? std::string(kPrivate) : renderArg(arg, flags, conv);
  }
  return out;
}

Logger::Logger(std::string subsystem, std::string category, std::shared_ptr<LogSink> sink)
    : subsystem_(std::move(subsystem)), category_(std::move(category)), sink_(std::move(sink)) {}

void Logger::log(LogLevel level, const char* format, std::initializer_list<LogArg> args) const {
  // The local shared_ptr keeps the sink alive through the write, and formatting is skipped when
  // there is no sink.
  const auto sink = sink_ ? sink_ : processLogSink();
  if (!sink) return;
  sink->write(LogEntry{subsystem_, category_, level, formatLogMessage(format, args)});
}

ConsoleLogSink::ConsoleLogSink(ConsoleLogOptions options) : options_(options) {}

void ConsoleLogSink::write(const LogEntry& e) {
  // Relies on the enumerators of LogLevel being declared in rising order of severity.
  if (static_cast<int>(e.level) < static_cast<int>(options_.minimum)) return;
  if (options_.toStderr) {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    tm local{};
    localtime_r(&ts.tv_sec, &local);
    char when[48];
    const std::size_t n = std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &local);
    // Appends milliseconds right after the text strftime wrote; 7,900,000 ns becomes ".007", cut
    // rather than rounded.
    std::snprintf(when + n, sizeof when - n, ".%03ld", ts.tv_nsec / 1'000'000);
    std::string line = std::string(when) + " " + program_invocation_short_name + "[" + std::to_string(::getpid()) + "] " +
                       logLevelName(e.level) + " " + e.subsystem + ":" + e.category + " " + e.message + "\n";
    // write() may accept part of the line, so the loop goes on from where it stopped. An
    // interrupted call is retried; any other failure drops the rest of the line.
    const char* p = line.data();
    std::size_t left = line.size();
    while (left > 0) {
      const ssize_t w = ::write(STDERR_FILENO, p, left);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) break;
      p += w;
      left -= static_cast<std::size_t>(w);
    }
  }
  if (options_.toSyslog) {
    int priority = LOG_INFO;
    switch (e.level) {
      case LogLevel::debug: priority = LOG_DEBUG; break;
      case LogLevel::info: priority = LOG_INFO; break;
      case LogLevel::notice: priority = LOG_NOTICE; break;
      case LogLevel::error: priority = LOG_ERR; break;
      case LogLevel::fault: priority = LOG_CRIT; break;
    }
    ::syslog(LOG_USER | priority, "[%s:%s] %s", e.subsystem.c_str(), e.category.c_str(), e.message.c_str());
  }
}

void RecordingLogSink::write(const LogEntry& entry) {
  std::lock_guard lock(mutex_);
  entries_.push_back(entry);
}

// Returns a copy made under the lock, so callers can go through it while other threads keep
// logging.
std::vector<LogEntry> RecordingLogSink::entries() const {
  std::lock_guard lock(mutex_);
  return entries_;
}

std::vector<std::string> RecordingLogSink::messages() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& e : entries_) out.push_back(e.message);
  return out;
}

void RecordingLogSink::clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
}

namespace {
std::mutex gSinkMutex;
// The default sink is built on first use, which lets other static initialisers log. Callers hold
// gSinkMutex while they use the returned reference.
std::shared_ptr<LogSink>& sinkSlot() {
  static std::shared_ptr<LogSink> sink = std::make_shared<ConsoleLogSink>();
  return sink;
}
}  // namespace

// Returns the previous sink so that a caller can restore it later; null installs a new console
// sink.
std::shared_ptr<LogSink> setProcessLogSink(std::shared_ptr<LogSink> sink) {
  if (!sink) sink = std::make_shared<ConsoleLogSink>();
  std::lock_guard lock(gSinkMutex);
  std::swap(sinkSlot(), sink);
  return sink;
}

std::shared_ptr<LogSink> processLogSink() {
  std::lock_guard lock(gSinkMutex);
  return sinkSlot();
}

}  // namespace foundation
