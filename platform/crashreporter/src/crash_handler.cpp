#include "crash_handler.h"

#include <cxxabi.h>
#include <errno.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <exception>
#include <mutex>

#include "crashreporter/crash_handler.h"
#include "foundation/type_name.h"
#include "foundation/uuid.h"

namespace crashreporter {
namespace {

// Everything the signal handler touches is of trivial type, set before the handlers are
// installed and never destroyed, so a crash during exit still finds it.
int gMarkerFd = -1;
std::atomic<bool> gCrashing{false};
std::atomic<bool> gExceptionWritten{false};
struct sigaction gPrevious[NSIG];
std::terminate_handler gPreviousTerminate = nullptr;

std::mutex gInstallMutex;
bool gInstalled = false;
std::filesystem::path* gMarkerPath = nullptr;  // leaked on purpose, like the descriptor

constexpr std::size_t kAltStackBytes = 128 * 1024;

// --- async-signal-safe writing ---------------------------------------------------------------

void writeAll(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

void writeText(int fd, const char* s) { writeAll(fd, s, std::strlen(s)); }

void writeDecimal(int fd, long long v) {
  char buf[24];
  std::size_t i = sizeof buf;
  const bool negative = v < 0;
  unsigned long long u = negative ? 0ull - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
  do {
    buf[--i] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  if (negative) buf[--i] = '-';
  writeAll(fd, buf + i, sizeof buf - i);
}

void writeHex(int fd, std::uintptr_t v) {
  char buf[2 + 2 * sizeof v];
  buf[0] = '0', buf[1] = 'x';
  for (std::size_t k = 0; k < 2 * sizeof v; ++k)
    buf[2 + k] = "0123456789abcdef"[(v >> (4 * (2 * sizeof v - 1 - k))) & 0xF];
  writeAll(fd, buf, sizeof buf);
}

void onCrashSignal(int sig, siginfo_t* info, void*) {
  const int savedErrno = errno;
  if (!gCrashing.exchange(true)) {
    const int fd = gMarkerFd;
    if (fd >= 0) {
      writeText(fd, "signal=");
      writeDecimal(fd, sig);
      writeText(fd, "\ncode=");
      writeDecimal(fd, info != nullptr ? info->si_code : 0);
      writeText(fd, "\naddress=");
      writeHex(fd, reinterpret_cast<std::uintptr_t>(info != nullptr ? info->si_addr : nullptr));
      timespec now{};
      clock_gettime(CLOCK_REALTIME, &now);
      writeText(fd, "\ntime=");
      writeDecimal(fd, now.tv_sec);
      writeText(fd, "\nframes\n");
      void* frames[64];
      const int n = backtrace(frames, 64);  // loaded at install, so it does not allocate here
      backtrace_symbols_fd(frames, n, fd);
    }
  } else {
    // Another thread is writing its crash and will end the process when done: let it finish.
    timespec wait{10, 0};
    nanosleep(&wait, nullptr);
  }
  // Hand the signal to whoever had it before. A signal sent by software (raise, abort, kill) is
  // sent again and arrives once this handler returns; a fault repeats when the instruction
  // runs again.
  sigaction(sig, &gPrevious[sig], nullptr);
  if (info == nullptr || info->si_code <= 0) raise(sig);
  errno = savedErrno;
}

std::string exceptionLine(std::string s) {
  if (s.size() > kMaxMarkerValueBytes) s.resize(kMaxMarkerValueBytes);
  for (auto& c : s)
    if (c == '\n' || c == '\r') c = ' ';
  return s;
}

// Runs in normal context (not a signal handler), before the abort that follows.
void onTerminate() {
  if (gMarkerFd >= 0 && !gExceptionWritten.exchange(true)) {
    if (const std::type_info* type = abi::__cxa_current_exception_type()) {
      std::string value;
      if (auto current = std::current_exception()) {
        try {
          std::rethrow_exception(current);
        } catch (const std::exception& e) {
          value = e.what();
        } catch (...) {
        }
      }
      const std::string lines = "exception_type=" + exceptionLine(foundation::demangledTypeName(*type)) +
                                "\nexception_value=" + exceptionLine(value) + "\n";
      writeAll(gMarkerFd, lines.data(), lines.size());
    }
  }
  if (gPreviousTerminate != nullptr) gPreviousTerminate();
  std::abort();
}

struct AltStack {
  void* memory = nullptr;
  ~AltStack() {
    if (memory == nullptr) return;
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    sigaltstack(&off, nullptr);
    munmap(memory, kAltStackBytes);
  }
};

}  // namespace

void installAlternateSignalStack() noexcept {
  if (!kCrashHandlerAvailable) return;
  thread_local AltStack stack;
  if (stack.memory != nullptr) return;
  stack_t current{};
  if (sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0) return;  // the thread has one
  void* memory = mmap(nullptr, kAltStackBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return;
  stack_t ss{};
  ss.ss_sp = memory;
  ss.ss_size = kAltStackBytes;
  if (sigaltstack(&ss, nullptr) != 0) {
    munmap(memory, kAltStackBytes);
    return;
  }
  stack.memory = memory;
}

namespace detail {

bool installCrashHandler(const CrashHandlerConfig& config, std::string* why) {
  auto fail = [why](std::string reason) {
    if (why) *why = std::move(reason);
    return false;
  };
  if (!kCrashHandlerAvailable) return fail("unavailable in sanitizer builds");
  std::lock_guard lock(gInstallMutex);
  if (gInstalled) return fail("already installed in this process");

  std::string id = foundation::Uuid::random().string();
  for (auto& c : id) c = static_cast<char>(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c);
  const auto temporary = config.stateFolder / ("run-" + id + ".tmp");
  const auto marker = config.stateFolder / ("run-" + id + ".marker");
  // The header is complete before the marker gets its name, so a reader never sees a half one.
  const int fd = ::open(temporary.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(std::string("cannot create the marker: ") + std::strerror(errno));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    ::unlink(temporary.c_str());
    return fail("cannot lock the marker");
  }
  writeAll(fd, config.markerHeader.data(), config.markerHeader.size());
  if (::rename(temporary.c_str(), marker.c_str()) != 0) {
    ::close(fd);
    ::unlink(temporary.c_str());
    return fail(std::string("cannot name the marker: ") + std::strerror(errno));
  }

  // backtrace() loads its unwinder on first use, which allocates: do that now, not in a crash.
  void* frames[4];
  backtrace(frames, 4);
  installAlternateSignalStack();

  gMarkerFd = fd;
  gMarkerPath = new std::filesystem::path(marker);
  struct sigaction action{};
  action.sa_sigaction = &onCrashSignal;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
  sigemptyset(&action.sa_mask);
  for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) sigaction(sig, &action, &gPrevious[sig]);
  if (config.terminationSignal) sigaction(SIGTERM, &action, &gPrevious[SIGTERM]);
  if (config.uncaughtExceptions) gPreviousTerminate = std::set_terminate(&onTerminate);
  gInstalled = true;
  return true;
}

std::optional<std::filesystem::path> ownMarker() {
  std::lock_guard lock(gInstallMutex);
  if (gMarkerPath == nullptr) return std::nullopt;
  return *gMarkerPath;
}

void removeOwnMarker() noexcept {
  std::lock_guard lock(gInstallMutex);
  if (gMarkerPath != nullptr) ::unlink(gMarkerPath->c_str());
}

void collectMarkers(const std::filesystem::path& folder, std::size_t limit,
                    const std::function<bool(const MarkerRecord&)>& onCrash) {
  const auto own = ownMarker();
  std::error_code ec;
  std::size_t taken = 0;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end && taken < limit; it.increment(ec)) {
    const auto path = it->path();
    const auto name = path.filename().string();
    const bool isMarker = name.starts_with("run-") && name.ends_with(".marker");
    const bool isTemporary = name.starts_with("run-") && name.ends_with(".tmp");
    if ((!isMarker && !isTemporary) || (own && path == *own)) continue;

    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) continue;
    struct stat st{}, again{};
    // A live run holds its marker locked: that is not a crash, whatever its pid.
    const bool usable = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
                        ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
                        // Still the file of that name: another start may have just taken it.
                        ::lstat(path.c_str(), &again) == 0 && again.st_ino == st.st_ino && again.st_dev == st.st_dev;
    // A temporary file is a marker still being made; only an old one was left by a dead run.
    const bool staleTemporary = isTemporary && st.st_mtime + 60 < ::time(nullptr);
    if (!usable || (isTemporary && !staleTemporary)) {
      ::close(fd);
      continue;
    }
    ++taken;
    bool keep = false;
    if (isMarker) {
      std::string bytes(kMaxMarkerBytes + 1, '\0');
      std::size_t got = 0;
      for (;;) {
        const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
        if (got == bytes.size()) break;
      }
      bytes.resize(got);
      if (const auto record = parseMarker(bytes); record && record->hasBody) keep = !onCrash(*record);
    }
    if (!keep) ::unlink(path.c_str());
    ::close(fd);
  }
}

}  // namespace detail
}  // namespace crashreporter
