// The diagnostics status file: with the option "--diagnostics", every snapshot the engine
// publishes replaces "status.json" with one pretty-printed JSON object (the record of
// LiveSnapshotFields::diagnosticsRecord plus the time of writing), so a developer or another
// program can follow the engine without the interface.
//
// Where: <application support>/MarloLiveMacOS/status.json, the application support folder
// being $XDG_DATA_HOME (absolute) else ~/.local/share; when neither exists, the temporary
// folder ($TMPDIR, else /tmp). The folder and the path are worked out anew on every write.
// The folder must be private (a real directory owned by the user, not writable by group or
// others; see foundation::makePrivateFolder): the temporary folder is shared by every user, and
// a folder or link planted there by another user gets nothing written.
//
// write() never fails its caller: every failure (no private folder, a number that JSON cannot
// carry, a write error) is swallowed without a log line, and the previous file stays. The file
// is replaced atomically, so a reader sees the previous object or the new one, never a part.
//
// write() only hands the snapshot over: the folder check, the encoding and the replacement
// (two fsyncs) run on the writer's runner, never on the caller's executor, so a slow or hung
// disk cannot delay the engine's tick. One write runs at a time; snapshots handed over while it
// runs are not queued behind it: the newest replaces the one waiting and is written next.
// Callable from any thread; copies share one writer.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Models/LiveSnapshot.h"
#include "dispatch/background_runner.h"
#include "foundation/wall_clock.h"

namespace marlo {

class LiveDiagnostics {
 public:
  static constexpr const char* kArgument = "--diagnostics";
  static constexpr const char* kFolderName = "MarloLiveMacOS";
  static constexpr const char* kFileName = "status.json";

  // Where the file may go and who must own its folder; the defaults are this process's.
  struct Environment {
    std::function<std::optional<std::filesystem::path>()> applicationSupportFolder;  // xdgBaseFolder(data)
    std::function<std::filesystem::path()> temporaryFolder;                          // foundation::temporaryFolder
    const foundation::WallClock* clock = nullptr;                                    // systemWallClock()
    std::optional<uid_t> owner;                                                      // the effective user
    // Replaces a file atomically, false on failure: foundation::writeFileAtomically.
    std::function<bool(const std::filesystem::path&, const std::string&)> writeFile;
    // Where the writes run: a BackgroundRunner of this writer's own.
    std::shared_ptr<dispatch::Runner> runner;
  };

  explicit LiveDiagnostics(bool enabled);
  LiveDiagnostics(bool enabled, Environment environment);

  // The process's instance, enabled when one of its arguments is exactly "--diagnostics";
  // decided once, on first use, safely against concurrent first uses.
  static const LiveDiagnostics& shared();
  // Exactly "--diagnostics", in any position; "-diagnostics" or "--diagnostics=1" do not count.
  static bool isRequested(const std::vector<std::string>& arguments);

  bool isEnabled() const { return enabled_; }
  // The file's path as a write would use it now.
  std::filesystem::path statusURL() const;

  // Does nothing unless enabled; otherwise hands the snapshot to the writer, which replaces
  // the file as described above.
  void write(const LiveSnapshot& snapshot) const noexcept;

  // Waits at most `timeout` until every snapshot handed over so far is written (or dropped as
  // older than a newer one); true when none is left. For the end of the process.
  bool flush(std::chrono::milliseconds timeout) const noexcept;

 private:
  struct Writer;

  bool enabled_;
  std::shared_ptr<Writer> writer_;  // shared with the write in flight
};

}  // namespace marlo
