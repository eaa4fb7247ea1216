#include "OutputPaths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

namespace headless {

namespace {

struct Output {
  const char* what;
  const std::string* path;
  dev_t device = 0;
  ino_t inode = 0;
  std::string created;  // the file the check made, resolved, to be removed again
};

// Whether `out` can be written, opened as the run will open it (without truncating it now), and
// which file it names. Never blocks: something that is not a regular file (a FIFO, a device) is
// refused from its status, and the open itself does not wait for a reader either.
std::optional<std::string> cannotWrite(Output& out) {
  const std::string& path = *out.path;
  struct stat before {};
  const bool existed = ::stat(path.c_str(), &before) == 0;
  if (existed && S_ISDIR(before.st_mode)) return std::string(std::strerror(EISDIR));
  if (existed && !S_ISREG(before.st_mode)) return std::string("not a regular file");
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0644);
  if (fd < 0) return std::string(std::strerror(errno));
  struct stat opened {};
  const bool regular = ::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode);
  if (!existed) {
    // Through a dangling link the file made is the link's target: that is what goes again.
    char resolved[PATH_MAX];
    out.created = ::realpath(path.c_str(), resolved) ? resolved : path;
  }
  ::close(fd);
  if (!regular) return std::string("not a regular file");
  out.device = opened.st_dev;
  out.inode = opened.st_ino;
  return std::nullopt;
}

}  // namespace

std::optional<std::string> unwritableOutput(const RunOptions& o) {
  std::vector<Output> outputs;
  for (const auto& [what, path] : {std::pair{"the speaker recording", &o.speakerPath},
                                   std::pair{"the snapshots", &o.snapshotsPath}, std::pair{"the demo clip", &o.demoPath}})
    if (!path->empty()) outputs.push_back({what, path});
  std::optional<std::string> why;
  for (std::size_t i = 0; i < outputs.size() && !why; ++i) {
    auto& out = outputs[i];
    if (auto cannot = cannotWrite(out)) {
      why = "cannot write " + std::string(out.what) + " to " + *out.path + ": " + *cannot;
      break;
    }
    // Two outputs on one file (by name, through a link or a second hard link) would overwrite
    // each other; an output on the input would overwrite what is played.
    for (std::size_t j = 0; j < i && !why; ++j)
      if (outputs[j].device == out.device && outputs[j].inode == out.inode)
        why = "cannot write " + std::string(out.what) + " to " + *out.path + ": it is the same file as " +
              outputs[j].what + " (" + *outputs[j].path + ")";
    struct stat input {};
    if (!why && !o.input.empty() && ::stat(o.input.c_str(), &input) == 0 && input.st_dev == out.device &&
        input.st_ino == out.inode)
      why = "cannot write " + std::string(out.what) + " to " + *out.path + ": it is the input (" + o.input + ")";
  }
  for (const auto& out : outputs)
    if (!out.created.empty()) ::unlink(out.created.c_str());
  return why;
}

}  // namespace headless
