#include "OutputPaths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace headless {

namespace {

// Whether `path` can be written, opened as the run will open it (without truncating it now).
std::optional<std::string> cannotWrite(const std::string& path) {
  struct stat before {};
  const bool existed = ::stat(path.c_str(), &before) == 0;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY, 0644);
  if (fd < 0) return std::string(std::strerror(errno));
  ::close(fd);
  if (!existed) ::unlink(path.c_str());
  return std::nullopt;
}

}  // namespace

std::optional<std::string> unwritableOutput(const RunOptions& o) {
  const std::pair<const char*, const std::string*> outputs[] = {{"the speaker recording", &o.speakerPath},
                                                                {"the snapshots", &o.snapshotsPath}};
  for (const auto& [what, path] : outputs) {
    if (path->empty()) continue;
    if (auto why = cannotWrite(*path)) return "cannot write " + std::string(what) + " to " + *path + ": " + *why;
  }
  return std::nullopt;
}

}  // namespace headless
