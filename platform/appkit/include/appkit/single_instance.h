// One running copy of the application per user: a later launch hands over to the running copy
// and ends, as a desktop that keeps one copy per application would have it.
//
//   claim()  in the runtime folder (`folder`, else $XDG_RUNTIME_DIR/marlo-live, else
//            $TMPDIR/marlo-live-<uid>; made private, 0700, when missing) the lock file
//            "<name>.lock" is opened (O_CLOEXEC, 0600) and locked with flock(LOCK_EX|LOCK_NB):
//              locked          ─▶ primary: this process is the one copy
//              held elsewhere  ─▶ handedOver: connects to "<name>.socket", sends "activate\n"
//                                 and waits for "ok\n", retrying a refused or missing socket (a
//                                 copy still starting) until `wait` has passed; `delivered()`
//                                 says whether the request reached the running copy's socket
//                                 (answered, or waiting there for a copy that is busy),
//                                 `answered()` whether the copy said "ok" in time. Nothing is
//                                 created or written in the folder.
//              anything else   ─▶ unguarded (no usable folder, a lock that cannot be taken): the
//                                 process runs as if alone; `reason()` says why
//   listen() primary only, once a QCoreApplication exists: the stale socket a crashed copy may
//            have left is removed and a local server listens on "<name>.socket"; each later
//            launch's "activate\n" runs `activate` on the main thread and is answered "ok\n".
//            Anything else on a connection (at most 64 bytes are read) is dropped unanswered.
//
// stopListening() ends the server before the application object goes; a launch meanwhile finds
// the lock held and no socket, and ends after its wait.
//
// The kernel releases the lock when its process ends, however it ends, so a copy that crashed
// blocks nothing: the next launch takes the lock and replaces the socket it left behind. The
// destructor stops listening, removes the socket (primary only) and releases the lock; the lock
// file itself stays (removing it would race with a launch that has it open).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace appkit {

class SingleInstance {
 public:
  enum class Role { primary, handedOver, unguarded };

  static constexpr std::chrono::milliseconds kHandOverWait{800};

  static SingleInstance claim(const std::string& name, std::optional<std::filesystem::path> folder = std::nullopt,
                              std::chrono::milliseconds wait = kHandOverWait);

  SingleInstance(SingleInstance&&) noexcept;
  SingleInstance& operator=(SingleInstance&&) noexcept;
  ~SingleInstance();

  Role role() const;
  bool delivered() const;
  bool answered() const;
  const std::string& reason() const;
  std::filesystem::path socketPath() const;

  // False (with the reason in `*why`) when not primary or when the server cannot listen.
  bool listen(std::function<void()> activate, std::string* why = nullptr);
  // Ends listening and removes the socket, keeping the lock (before the QCoreApplication goes).
  void stopListening();

 private:
  struct State;
  explicit SingleInstance(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The runtime folder claim() uses without a `folder`: nothing when none can be made.
std::optional<std::filesystem::path> defaultRuntimeFolder(std::string* why = nullptr);

}  // namespace appkit
