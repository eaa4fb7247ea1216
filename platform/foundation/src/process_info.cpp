/*
 * Answers questions about the running process and its Linux host from /proc, libc calls and the
 * environment. Most queries read their source afresh at each call; the exception is the argument
 * list, which can be captured at startup and is then kept behind a mutex. Failures show up as an
 * empty optional, an empty string, zero or a fallback count of one, depending on the query.
 */
#include "foundation/process_info.h"

#include <pwd.h>
#include <sched.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace foundation {

namespace {

std::mutex gArgsMutex;
// Unset means nothing was captured, which differs from a captured empty list: only the unset state
// falls back to /proc.
std::optional<std::vector<std::string>> gArgs;

// The kernel ends each argument with a NUL, so two NULs in a row stand for an empty argument,
// which is kept.
std::vector<std::string> readCmdline() {
  std::vector<std::string> out;
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string arg;
  char c;
  while (in.get(c)) {
    if (c == '\0') {
      out.push_back(std::move(arg));
      // A moved-from string has an unspecified value, so it is cleared before reuse.
      arg.clear();
    } else {
      arg.push_back(c);
    }
  }
  if (!arg.empty()) out.push_back(std::move(arg));
  return out;
}

}  // namespace

// Copies the strings, so `argv` need not outlive the call. A later call replaces the earlier list,
// and a null `argv` stores an empty one.
void ProcessInfo::captureArguments(int argc, const char* const* argv) {
  std::vector<std::string> args;
  for (int i = 0; i < argc && argv != nullptr; ++i) {
    if (argv[i] != nullptr) args.emplace_back(argv[i]);
  }
  std::lock_guard lock(gArgsMutex);
  gArgs = std::move(args);
}

const ProcessInfo& ProcessInfo::current() {
  static const ProcessInfo info;
  return info;
}

std::vector<std::string> ProcessInfo::arguments() const {
  {
    std::lock_guard lock(gArgsMutex);
    if (gArgs) return *gArgs;
  }
  return readCmdline();
}

// Splits at the first '=', so "A=b=c" maps "A" to "b=c"; entries without '=' are left out.
std::map<std::string, std::string> ProcessInfo::environment() const {
  std::map<std::string, std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const char* eq = std::strchr(*e, '=');
    if (eq == nullptr) continue;
    // The first definition of a name wins, as getenv() sees it.
    out.emplace(std::string(*e, static_cast<std::size_t>(eq - *e)), std::string(eq + 1));
  }
  return out;
}

// A variable set to nothing yields an empty string, while an unset one yields nullopt.
std::optional<std::string> ProcessInfo::environmentValue(const std::string& name) const {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

int ProcessInfo::processIdentifier() const { return static_cast<int>(::getpid()); }

std::string ProcessInfo::processName() const { return program_invocation_short_name; }

std::optional<std::filesystem::path> ProcessInfo::executablePath() const {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return p;
}

// HOME wins if it is an absolute path. If it is unset, empty or relative, the user database entry
// for the real user id is tried under the same rule.
std::optional<std::filesystem::path> ProcessInfo::homeDirectory() const {
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') return std::filesystem::path(home);
  // getpwuid_r stores the strings that `pw` points to in this buffer, so the directory is copied
  // into a path before returning. An entry too large for it counts as not found.
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* result = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result != nullptr && result->pw_dir != nullptr &&
      result->pw_dir[0] == '/') {
    return std::filesystem::path(result->pw_dir);
  }
  return std::nullopt;
}

unsigned ProcessInfo::processorCount() const {
  const long n = ::sysconf(_SC_NPROCESSORS_CONF);
  return n > 0 ? static_cast<unsigned>(n) : 1u;
}

// Counts the processors this process may run on: when pinned to 2 of 8 it returns 2. The online
// count serves if the affinity call fails.
unsigned ProcessInfo::activeProcessorCount() const {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<unsigned>(n) : 1u;
}

std::uint64_t ProcessInfo::physicalMemory() const {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long size = ::sysconf(_SC_PAGE_SIZE);
  // sysconf reports failure as -1; the result is then 0, meaning unknown.
  if (pages <= 0 || size <= 0) return 0;
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(size);
}

std::optional<std::string> ProcessInfo::processorBrand() const {
  std::ifstream in("/proc/cpuinfo", std::ios::binary);
  if (!in) return std::nullopt;
  // Reads to end of stream, since files in /proc do not report a usable size up front.
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return processorBrandFromCpuinfo(text);
}

// Returns the value of the first "model name" line, as the entry repeats per processor on x86. A
// matching line with a blank value gives an empty string, not nullopt.
std::optional<std::string> ProcessInfo::processorBrandFromCpuinfo(std::string_view cpuinfo) {
  auto isBlank = [](char c) { return c == ' ' || c == '\t'; };
  while (!cpuinfo.empty()) {
    const auto end = cpuinfo.find('\n');
    std::string_view line = cpuinfo.substr(0, end);
    // npos + 1 wraps to 0, so without this check a last line lacking a newline would be read over
    // and over.
    cpuinfo = end == std::string_view::npos ? std::string_view() : cpuinfo.substr(end + 1);
    // "model name\t: <brand>"; the key is padded with tabs up to the colon.
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view key = line.substr(0, colon);
    while (!key.empty() && isBlank(key.back())) key.remove_suffix(1);
    if (key != "model name") continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && isBlank(value.front())) value.remove_prefix(1);
    while (!value.empty() && (isBlank(value.back()) || value.back() == '\r')) value.remove_suffix(1);
    return std::string(value);
  }
  return std::nullopt;
}

std::string ProcessInfo::hostName() const {
  char buf[256] = {};
  // The last byte is held back and stays zero, because a truncated name may arrive without a
  // terminator.
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

std::string ProcessInfo::operatingSystemVersion() const {
  utsname u{};
  if (::uname(&u) != 0) return {};
  // This is the kernel release, not the distribution's version.
  return u.release;
}

}  // namespace foundation
