// The app's end of the guard: a helper process (marlo-pulse-guard, started with posix_spawn)
// that holds one end of a socket pair from the app and learns, line by line, which capture sinks
// exist and where each moved stream came from. When its end reaches EOF (the app exited or was
// killed) without every sink having been released, it connects to the server itself, moves the
// streams back and unloads the sinks. Lines (names never hold spaces or newlines):
//   sink <sink>                 a capture sink was created
//   move <sink> <input> <from> <program>
//                               stream <input> was moved onto <sink> from sink <from> ("-": it
//                               followed the default); <program>: what WirePlumber keys its stored
//                               target by (pipewire_targets.h's encoding)
//   back <sink> <input>         stream <input> left <sink> (moved back, or gone)
//   hold <sink> <input>         stream <input> could not be moved onto <sink> and is muted instead
//   free <sink> <input>         stream <input> is no longer muted for <sink> (unmuted, or gone)
//   keep <sink> <entry>         a program's stream-restore entry as it was before a stream of it was
//                               moved onto <sink> or muted for it (stream_restore.h's encoding)
//   chose <sink> <entry>        the entry as the user saved it by moving a stream of the program
//                               off <sink> to another output: put back in place of the kept one
//   done <sink>                 <sink> was released cleanly
// Undoing a sink also unmutes the streams it holds muted (those gone meanwhile are skipped), puts
// the stream-restore entries back and clears the PipeWire targets its moves back set. A sink the
// guard finds gone (its sound server was restarted, say) has no streams left to move: its entries
// are put back, and on PipeWire its programs' stored targets through stand-ins.
// The guard runs in a session of its own and ignores SIGINT and SIGHUP, so a Ctrl+C in the
// terminal, the terminal closing, or a kill of the app's process group reach only the app. It
// hands every line on to a reserve process of its own (in yet another process group), which
// undoes what is pending once the guard has ended and the app has ended too (it waits on a pidfd
// of the app, not by looking again and again): a kill of the app
// and the guard together still gives the streams back. Only killing all three leaves the
// capture sinks to the next start of Live (sweepLeftovers).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "pipewire_targets.h"
#include "stream_restore.h"

namespace pulseaudio_backend::detail {

class GuardLink {
 public:
  // Starts the guard; null with `*error` set when it cannot be started.
  // `requestTimeout`: how long the guard waits for each answer of the server (zero: libpulse's).
  static std::unique_ptr<GuardLink> spawn(const std::string& executable, const std::string& server,
                                          std::chrono::milliseconds requestTimeout, std::string* error);
  // Closes the link (the guard sees EOF and exits, undoing what was not released) and reaps it,
  // waiting at most two seconds: a guard still undoing then is left to finish alone.
  ~GuardLink();
  GuardLink(const GuardLink&) = delete;
  GuardLink& operator=(const GuardLink&) = delete;

  // Thread-safe; never blocks or raises SIGPIPE. A guard that died only loses the line.
  void sinkCreated(const std::string& sink);
  void moved(const std::string& sink, std::uint32_t input, const std::string& from, const MovedProgram& program);
  void movedBack(const std::string& sink, std::uint32_t input);
  void held(const std::string& sink, std::uint32_t input);
  void freed(const std::string& sink, std::uint32_t input);
  void kept(const std::string& sink, const StoredEntry& entry);
  void chose(const std::string& sink, const StoredEntry& entry);
  void released(const std::string& sink);

  pid_t pid() const { return pid_; }

 private:
  GuardLink(int fd, pid_t pid) : fd_(fd), pid_(pid) {}
  void send(const std::string& line);

  std::mutex mutex_;
  int fd_;
  pid_t pid_;
};

// Where the guard executable is: next to this program's executable when it is there (the
// application bundle), else in the build tree.
std::string defaultGuardExecutable();

}  // namespace pulseaudio_backend::detail
