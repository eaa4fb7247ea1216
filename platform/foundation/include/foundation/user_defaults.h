// User defaults: the application's persisted choices, one typed value per key.
//
// Kinds kept: string, boolean, integer (64-bit), real, array (a string array is an array whose
// elements are all strings) and dictionary. Dates and data cannot be stored (set() refuses them).
// Each typed getter returns nothing when the key is absent or holds another kind: an integer is
// not a real, "true" is not a boolean.
//
// The standard store is one JSON object in "$XDG_CONFIG_HOME/marlo-live/<bundle id>.json"
// (XDG_CONFIG_HOME defaults to ~/.config). Every change is written through at once and
// atomically (a temporary file in the same folder, flushed, then renamed over the old one), so
// a reader never sees a half-written file and a crash leaves either the old or the new file.
// The file is untrusted input, read without blocking (foundation::readRegularFile). A file that
// was read and is not a settings file (not JSON, not an object, too deeply nested, oversized) is
// corrupt: it is moved aside to "<file>.corrupt" ("<file>.corrupt.2", ... when earlier copies
// are there; none is replaced) and the store starts empty. A file that cannot be read (no
// permission, not a regular file: a folder, a FIFO) may be intact: the store runs on its
// defaults for this run, the file is left as it is and nothing is written over it (every
// change stays in memory and counts as a failed write). Either is logged once. Entries of
// unknown shape (null) are dropped. An in-memory store (for tests) never touches the disk.
//
// A failed write (a read-only folder, a full disk) is logged once per run with its reason; the
// value stays in memory and the next change writes everything again.
//
// Thread-safe: every operation may be called from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "foundation/value.h"

namespace foundation {

class UserDefaults {
 public:
  // The process-wide store over the standard file of the main bundle's identifier
  // ("com.marlo.live" when the bundle has none); in memory when no config folder can be found.
  static UserDefaults& standard();
  static std::shared_ptr<UserDefaults> inMemory();
  // A store over `file`, which need not exist yet; its folder is created on the first write.
  static std::shared_ptr<UserDefaults> atPath(std::filesystem::path file);
  // Where the standard store of `bundleIdentifier` lives, or nothing without a config folder.
  static std::optional<std::filesystem::path> standardPath(const std::string& bundleIdentifier);

  UserDefaults(const UserDefaults&) = delete;
  UserDefaults& operator=(const UserDefaults&) = delete;

  std::optional<Value> object(const std::string& key) const;
  std::optional<std::string> string(const std::string& key) const;
  std::optional<bool> boolean(const std::string& key) const;
  std::optional<std::int64_t> integer(const std::string& key) const;
  std::optional<double> real(const std::string& key) const;
  std::optional<std::vector<std::string>> stringArray(const std::string& key) const;
  std::optional<Dictionary> dictionary(const std::string& key) const;

  // Stores `value` under `key`, replacing what was there. Returns false (and stores nothing)
  // when the value holds a date or data anywhere inside it.
  bool set(const std::string& key, Value value);
  void remove(const std::string& key);
  Dictionary snapshot() const;

  // Whether the last write reached the disk (always true in memory). A failed write keeps the
  // value in memory and is retried with the next change.
  bool lastWriteSucceeded() const;
  const std::optional<std::filesystem::path>& path() const { return path_; }

 private:
  explicit UserDefaults(std::optional<std::filesystem::path> path);
  void load();
  void persistLocked();

  const std::optional<std::filesystem::path> path_;
  mutable std::mutex mutex_;
  Dictionary values_;
  bool lastWriteOk_ = true;
  bool keepFile_ = false;  // the file could not be read: it is never written over
  bool writeFailureLogged_ = false;
};

// Decoding and encoding of the defaults file; exposed for the fuzzer and tests.
// Returns nothing for anything that is not a JSON object within the size and depth limits.
std::optional<Dictionary> parseDefaultsJson(const std::string& text);
std::string encodeDefaultsJson(const Dictionary& values);

inline constexpr std::size_t kMaxDefaultsFileBytes = 16u << 20;
inline constexpr int kMaxDefaultsDepth = 64;

}  // namespace foundation
