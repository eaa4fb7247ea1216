/*
 * Finds the user's base folders, creates private folders, and reads and replaces whole files
 * through POSIX calls. The private-folder walk and the reader hold their descriptors in Fd, which
 * closes them on every early return. Failures come back as values: the folder and write functions
 * put a text in the optional `why`, while readRegularFile returns a ReadError. Tests can make its
 * open step fail through a table of injected errors shared by all threads.
 */
#include "foundation/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "foundation/process_info.h"

namespace foundation {

namespace {

// Callers that do not want the reason pass null.
void say(std::string* why, std::string text) {
  if (why) *why = std::move(text);
}

std::string errnoText(int e) { return std::strerror(e); }

// The open() failures tests inject; the flag keeps the lock off every read of a real run.
std::atomic<bool> openFailuresInjected{false};
std::mutex openFailuresMutex;
// Call with openFailuresMutex held. The map is deliberately never destroyed, so reads that happen
// during static destruction still find it.
std::map<std::filesystem::path, int>& openFailures() {
  static auto* failures = new std::map<std::filesystem::path, int>();
  return *failures;
}

// Fails the way open() does, with -1 and errno set, so readRegularFile maps injected and real
// errors by the same code. O_NONBLOCK makes opening a FIFO without a writer return at once, which
// lets the caller reach its file-type check.
int openForReading(const std::filesystem::path& path) {
  if (openFailuresInjected.load(std::memory_order_acquire)) {
    std::lock_guard lock(openFailuresMutex);
    if (const auto it = openFailures().find(path); it != openFailures().end()) {
      errno = it->second;
      return -1;
    }
  }
  return ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
}

// Sole owner of a descriptor; -1 means it holds none.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  // Closes the descriptor held so far and empties the source, so each one is closed exactly once.
  // makePrivateFolder relies on this to step from a folder to its child.
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = o.fd_;
      o.fd_ = -1;
    }
    return *this;
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Ignores an empty or relative value, as if the variable were not set, so the result does not
// depend on the working directory.
std::optional<std::filesystem::path> absoluteEnv(const char* name) {
  const auto v = ProcessInfo::current().environmentValue(name);
  if (v && !v->empty() && v->front() == '/') return std::filesystem::path(*v);
  return std::nullopt;
}

// write() may take only part of the data or be interrupted by a signal, so it loops until nothing
// is left. On failure errno is still that of the write.
bool writeAll(int fd, std::string_view data) {
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

// With XDG_CONFIG_HOME unset and HOME "/home/u", the config folder is "/home/u/.config". Only the
// variables are consulted, so without a usable HOME there is no fallback to the password database.
// Nothing is created here.
std::optional<std::filesystem::path> xdgBaseFolder(XdgBase base) {
  const char* variable = "XDG_DATA_HOME";
  const char* fallback = ".local/share";
  switch (base) {
    case XdgBase::data: break;
    case XdgBase::config: variable = "XDG_CONFIG_HOME", fallback = ".config"; break;
    case XdgBase::cache: variable = "XDG_CACHE_HOME", fallback = ".cache"; break;
    case XdgBase::state: variable = "XDG_STATE_HOME", fallback = ".local/state"; break;
  }
  if (auto p = absoluteEnv(variable)) return p;
  if (auto home = absoluteEnv("HOME")) return *home / fallback;
  return std::nullopt;
}

std::filesystem::path temporaryFolder() { return absoluteEnv("TMPDIR").value_or("/tmp"); }

std::optional<std::filesystem::path> makePrivateFolder(const std::filesystem::path& base,
                                                       const std::filesystem::path& relative, std::string* why) {
  return makePrivateFolder(base, relative, ::geteuid(), why);
}

// Creates `relative` below `base` one component at a time and returns the full path. Every
// component, whether new or already there, must be a real folder that belongs to `owner` and that
// group and others cannot write to. Existing folders are never changed to fit, and those created
// before a failure stay. `base` itself is only created if missing and opened.
std::optional<std::filesystem::path> makePrivateFolder(const std::filesystem::path& base,
                                                       const std::filesystem::path& relative, uid_t owner,
                                                       std::string* why) {
  if (base.empty() || relative.empty() || relative.is_absolute()) {
    say(why, "invalid folder");
    return std::nullopt;
  }
  // All components are checked before the disk is touched, so a ".." late in the path leaves no
  // folders behind. Empty and "." components are dropped, and a path made only of these is
  // refused.
  std::vector<std::string> parts;
  for (const auto& part : relative) {
    const std::string s = part.string();
    if (s.empty() || s == ".") continue;
    if (s == "..") {
      say(why, "invalid folder");
      return std::nullopt;
    }
    parts.push_back(s);
  }
  if (parts.empty()) {
    say(why, "invalid folder");
    return std::nullopt;
  }

  std::error_code ec;
  if (!std::filesystem::exists(base, ec)) {
    std::filesystem::create_directories(base, ec);
    // Applies to a newly created base only; an existing one keeps its mode.
    if (!ec) ::chmod(base.c_str(), 0700);
  }
  Fd dir(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) {
    say(why, base.string() + ": " + errnoText(errno));
    return std::nullopt;
  }
  std::filesystem::path path = base;
  for (const auto& part : parts) {
    path /= part;
    // Works relative to the open parent, not the full path, so renaming or replacing a folder
    // higher up during the walk cannot redirect it. An existing name is no error yet; the checks
    // below decide whether it is acceptable.
    if (::mkdirat(dir.get(), part.c_str(), 0700) != 0 && errno != EEXIST) {
      say(why, path.string() + ": " + errnoText(errno));
      return std::nullopt;
    }
    // O_NOFOLLOW refuses a symbolic link at this name; O_DIRECTORY anything but a folder.
    Fd next(::openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) {
      say(why, path.string() + ": not a private folder (" + errnoText(errno) + ")");
      return std::nullopt;
    }
    struct stat st {};
    if (::fstat(next.get(), &st) != 0) {
      say(why, path.string() + ": " + errnoText(errno));
      return std::nullopt;
    }
    if (!S_ISDIR(st.st_mode)) {
      say(why, path.string() + ": not a folder");
      return std::nullopt;
    }
    if (st.st_uid != owner) {
      say(why, path.string() + ": owned by another user");
      return std::nullopt;
    }
    // Mode 0755 passes, as others may only read; 0775 is refused because the group may write.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
      say(why, path.string() + ": writable by group or others");
      return std::nullopt;
    }
    dir = std::move(next);
  }
  return path;
}

// Readers see either the old file or the complete new one, since the data goes to a temporary file
// that is then renamed over the target. The result has the temporary file's mode, not the old
// file's.
bool writeFileAtomically(const std::filesystem::path& target, std::string_view data, std::string* why) {
  // The temporary file sits in the target's folder because rename() cannot cross file systems. For
  // "/a/b.json" the template is "/a/.b.json.XXXXXX".
  const auto folder = target.parent_path().empty() ? std::filesystem::path(".") : target.parent_path();
  std::string tmpl = (folder / ("." + target.filename().string() + ".XXXXXX")).string();
  // mkstemp creates the file with mode 0600.
  const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) {
    say(why, folder.string() + ": " + errnoText(errno));
    return false;
  }
  // Flushing before the rename matters: otherwise a crash could leave the new name on data that
  // never reached the disk.
  bool ok = writeAll(fd, data) && ::fsync(fd) == 0;
  // Kept now because close() and unlink() may overwrite errno before the message is built.
  int saved = errno;
  // close() stands first so that it runs even when the write has failed.
  ok = (::close(fd) == 0) && ok;
  if (ok && ::rename(tmpl.c_str(), target.c_str()) != 0) {
    ok = false;
    saved = errno;
  }
  if (!ok) {
    ::unlink(tmpl.c_str());
    say(why, target.string() + ": " + errnoText(saved));
    return false;
  }
  // Makes the rename itself durable; a failure here leaves a complete file either way.
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return true;
}

const char* readErrorName(ReadError error) noexcept {
  switch (error) {
    case ReadError::notFound: return "not found";
    case ReadError::notRegular: return "not a regular file";
    case ReadError::tooLarge: return "too large";
    case ReadError::unreadable: return "unreadable";
  }
  return "unreadable";
}

// Reads the whole file, or returns an error and no bytes; a file of exactly maxBytes is accepted.
ReadResult readRegularFile(const std::filesystem::path& path, std::size_t maxBytes) {
  ReadResult result;
  Fd fd(openForReading(path));
  if (fd.get() < 0) {
    result.error = (errno == ENOENT || errno == ENOTDIR) ? ReadError::notFound
                   : errno == EISDIR                     ? ReadError::notRegular
                                                         : ReadError::unreadable;
    return result;
  }
  struct stat st {};
  // The type and size are taken from the open descriptor, so they describe the file being read
  // even if the path is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0) return result;
  if (!S_ISREG(st.st_mode)) {
    result.error = ReadError::notRegular;
    return result;
  }
  // Refusing here also keeps the reserve below within the cap.
  if (static_cast<std::uint64_t>(st.st_size) > maxBytes) {
    result.error = ReadError::tooLarge;
    return result;
  }
  std::string out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return result;
    }
    if (n == 0) break;
    // The file may grow after fstat: the cap holds for what is read, not what was stat'ed.
    if (out.size() + static_cast<std::size_t>(n) > maxBytes) {
      result.error = ReadError::tooLarge;
      return result;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  result.bytes = std::move(out);
  return result;
}

// Error 0 removes the entry for this path. The flag is updated under the lock so that it agrees
// with the map, and removing the last entry returns openForReading to its path without the lock.
void injectOpenFailureForTesting(const std::filesystem::path& path, int error) {
  std::lock_guard lock(openFailuresMutex);
  if (error == 0) {
    openFailures().erase(path);
  } else {
    openFailures()[path] = error;
  }
  openFailuresInjected.store(!openFailures().empty(), std::memory_order_release);
}

}  // namespace foundation
