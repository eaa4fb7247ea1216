// Files and folders the program owns: private folders under the user's XDG bases, atomic writes,
// and bounded reads of files that must be regular.
//
// Private folders. Anything the program keeps for itself (diagnostics, report outboxes, spools,
// crash markers) lives in a folder only the user can reach. makePrivateFolder() creates every
// missing component below a base with mode 0700 and then checks each component with lstat
// semantics (the check runs on a descriptor opened with O_NOFOLLOW, so the folder checked is the
// folder used): a real directory, not a symbolic link, owned by the expected user (the effective
// user by default), not writable by group or others. Anything else is refused, so a folder or
// link planted by another user in a shared base such as /tmp is never written into. The base
// itself is not checked: /tmp is world-writable by design.
//
// Atomic writes. writeFileAtomically() writes a 0600 temporary file in the target's folder,
// flushes it, renames it over the target and flushes the folder: a reader sees the old file or
// the new one, never a part, and a crash leaves one of the two. It does not create folders.
//
// Bounded reads. readRegularFile() opens with O_RDONLY|O_NONBLOCK|O_CLOEXEC (so a FIFO or a
// device cannot block it), follows links, checks with fstat on that descriptor that it is a
// regular file, and reads at most `maxBytes`; anything else is an error, never a hang.
//
// Every function is thread-safe and never throws.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace foundation {

enum class XdgBase {
  data,    // $XDG_DATA_HOME, else ~/.local/share
  config,  // $XDG_CONFIG_HOME, else ~/.config
  cache,   // $XDG_CACHE_HOME, else ~/.cache
  state,   // $XDG_STATE_HOME, else ~/.local/state
};

// The base folder: the variable when it holds an absolute path (a relative one is invalid and
// ignored), else the default under an absolute $HOME; nothing when neither is set. The folder
// need not exist.
std::optional<std::filesystem::path> xdgBaseFolder(XdgBase base);
// $TMPDIR when it holds an absolute path, else /tmp.
std::filesystem::path temporaryFolder();

// Creates `base`/`relative` (relative must be a non-empty relative path without "..") as a
// private folder and returns its path; nothing, with the reason in `*why`, when any component
// below `base` cannot be made or fails the check. `base` must exist or be creatable (it is
// created with mode 0700 when missing).
std::optional<std::filesystem::path> makePrivateFolder(const std::filesystem::path& base,
                                                       const std::filesystem::path& relative,
                                                       std::string* why = nullptr);
// The same with the owner the folders must have (tests running as root check against another
// user's folders this way).
std::optional<std::filesystem::path> makePrivateFolder(const std::filesystem::path& base,
                                                       const std::filesystem::path& relative, uid_t owner,
                                                       std::string* why);

bool writeFileAtomically(const std::filesystem::path& target, std::string_view data, std::string* why = nullptr);

enum class ReadError { notFound, notRegular, tooLarge, unreadable };
const char* readErrorName(ReadError error) noexcept;

struct ReadResult {
  std::optional<std::string> bytes;  // set on success
  ReadError error = ReadError::unreadable;
  explicit operator bool() const { return bytes.has_value(); }
};

ReadResult readRegularFile(const std::filesystem::path& path, std::size_t maxBytes);

// Tests only: readRegularFile() of exactly `path` fails as if open() had set errno to `error`
// (0 removes the failure). Permission refusals are what it is for: tests run as root, which no
// file mode refuses.
void injectOpenFailureForTesting(const std::filesystem::path& path, int error);

}  // namespace foundation
