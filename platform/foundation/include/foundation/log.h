// Operational logging under the subsystem "com.marlo.live", one Logger per category ("engine",
// "capture", "external-url", ...).
//
// Messages use the printf-style format of the unified log with typed arguments, so a specifier
// that does not match its argument can never read the wrong thing:
//   log.info("operation=watch-route state=stalled modelID=%{public}s deviceID=%u", {model, id});
// Privacy follows the unified log: a string argument is shown only when marked %{public}s;
// plain %s and %{private} arguments of any kind print as "<private>"; numbers and booleans are
// public unless marked %{private}. Supported conversions: s @ d i u ld lu lld llu x f e g and
// %%, with flags, width and precision for numbers. A specifier without an argument, or an
// unknown one, is printed as written.
//
// Entries go to the process's sink: by default one line on stderr and one syslog record each;
// tests install a RecordingLogSink. Never log from a real-time thread: formatting allocates.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

namespace foundation {

inline constexpr const char* kSubsystem = "com.marlo.live";

enum class LogLevel { debug, info, notice, error, fault };
const char* logLevelName(LogLevel level) noexcept;

struct LogEntry {
  std::string subsystem;
  std::string category;
  LogLevel level = LogLevel::info;
  std::string message;  // formatted, private values already redacted
};

class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void write(const LogEntry& entry) = 0;  // called from any thread
};

// One argument of a log message.
class LogArg {
 public:
  LogArg(const std::string& s) : v_(s) {}
  LogArg(std::string&& s) : v_(std::move(s)) {}
  LogArg(const char* s) : v_(std::string(s ? s : "(null)")) {}
  LogArg(bool b) : v_(b) {}
  LogArg(int i) : v_(static_cast<std::int64_t>(i)) {}
  LogArg(long i) : v_(static_cast<std::int64_t>(i)) {}
  LogArg(long long i) : v_(static_cast<std::int64_t>(i)) {}
  LogArg(unsigned u) : v_(static_cast<std::uint64_t>(u)) {}
  LogArg(unsigned long u) : v_(static_cast<std::uint64_t>(u)) {}
  LogArg(unsigned long long u) : v_(static_cast<std::uint64_t>(u)) {}
  LogArg(double d) : v_(d) {}
  LogArg(float f) : v_(static_cast<double>(f)) {}

  const std::variant<std::string, bool, std::int64_t, std::uint64_t, double>& value() const { return v_; }

 private:
  std::variant<std::string, bool, std::int64_t, std::uint64_t, double> v_;
};

// Renders a message as described above.
std::string formatLogMessage(const char* format, std::initializer_list<LogArg> args);

class Logger {
 public:
  // A null sink means the process's sink at the time of each call.
  Logger(std::string subsystem, std::string category, std::shared_ptr<LogSink> sink = nullptr);

  void log(LogLevel level, const char* format, std::initializer_list<LogArg> args = {}) const;
  void debug(const char* format, std::initializer_list<LogArg> args = {}) const { log(LogLevel::debug, format, args); }
  void info(const char* format, std::initializer_list<LogArg> args = {}) const { log(LogLevel::info, format, args); }
  void notice(const char* format, std::initializer_list<LogArg> args = {}) const { log(LogLevel::notice, format, args); }
  void error(const char* format, std::initializer_list<LogArg> args = {}) const { log(LogLevel::error, format, args); }
  void fault(const char* format, std::initializer_list<LogArg> args = {}) const { log(LogLevel::fault, format, args); }

  const std::string& subsystem() const { return subsystem_; }
  const std::string& category() const { return category_; }

 private:
  std::string subsystem_;
  std::string category_;
  std::shared_ptr<LogSink> sink_;
};

// Where entries go by default. `minimum` filters by level (debug is off by default).
struct ConsoleLogOptions {
  bool toStderr = true;
  bool toSyslog = true;
  LogLevel minimum = LogLevel::info;
};

// The default sink: "<time> <process>[<pid>] <level> <subsystem>:<category> <message>" on
// stderr and a syslog record at the matching priority. Thread-safe; each line is one write.
class ConsoleLogSink final : public LogSink {
 public:
  explicit ConsoleLogSink(ConsoleLogOptions options = {});
  void write(const LogEntry& entry) override;

 private:
  ConsoleLogOptions options_;
};

// Keeps every entry, for tests.
class RecordingLogSink final : public LogSink {
 public:
  void write(const LogEntry& entry) override;
  std::vector<LogEntry> entries() const;
  std::vector<std::string> messages() const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<LogEntry> entries_;
};

// Replaces the process's sink (null restores the console sink); returns the previous one.
std::shared_ptr<LogSink> setProcessLogSink(std::shared_ptr<LogSink> sink);
std::shared_ptr<LogSink> processLogSink();

}  // namespace foundation
