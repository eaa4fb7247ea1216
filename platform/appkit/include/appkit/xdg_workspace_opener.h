// The desktop's workspace: runs `xdg-open URL` through QProcess, the URL one argument of the
// program's argument list (never a shell command line), for https addresses only; the
// sound-settings pane (kSoundSettingsDestination) runs the desktop's sound settings instead
// (findSoundSettingsCommand), a fixed program with fixed arguments.
//
//   - Refused addresses (see validateOpenableURL; the sound-settings pane when no sound settings
//     were found) start nothing and report their error.
//   - The program exits 0: success. Another status: OpenError{"xdg-open", status} (the sound
//     settings program's name as the domain for it). It cannot be started (not installed):
//     OpenError{"QProcess", QProcess::ProcessError}. A crash: the same.
//   - However long the program runs (xdg-open may stay until the browser it started exits), the
//     open is reported when it ends, by its status: a failure after minutes is reported as one
//     after milliseconds. QProcess watches the child without blocking the thread and reaps it.
//   - Qt may signal both errorOccurred and finished for one run; the handler still runs once.
//   - Destroying the opener never waits: a program still running is left to finish on its own
//     (its QProcess is kept until it does, or until the process exits), and a handler not yet
//     called is called with success, as the address was handed over.
//
// The program's name is resolved on the PATH by QProcess. Handlers run on the executor's thread
// (the main thread in the application), posted, never inside open(). Main thread only.
#pragma once

#include <QString>
#include <QStringList>

#include <memory>
#include <optional>
#include <vector>

#include "appkit/workspace_opener.h"
#include "dispatch/executor.h"

namespace appkit {

// A program and its fixed arguments, started without a shell.
struct DesktopCommand {
  QString program;
  QStringList arguments;
  bool operator==(const DesktopCommand&) const = default;
};

// The desktop's sound settings: the first program of this fixed list that lies in one of
// `searchPath`'s directories, the running desktop's entries first (`currentDesktop` is
// XDG_CURRENT_DESKTOP, a colon-separated list of names, compared without case):
//   GNOME, Unity, Budgie   gnome-control-center sound
//   KDE                    systemsettings kcm_pulseaudio, kcmshell6 kcm_pulseaudio,
//                          kcmshell5 kcm_pulseaudio
//   X-Cinnamon             cinnamon-settings sound
//   MATE                   mate-volume-control
//   any desktop            pavucontrol-qt, pavucontrol (the volume-control programs)
// Nothing when none is installed.
std::optional<DesktopCommand> findSoundSettingsCommand(const QString& currentDesktop, const QStringList& searchPath);
// The same over this process's XDG_CURRENT_DESKTOP and PATH.
std::optional<DesktopCommand> findSoundSettingsCommand();

class XdgWorkspaceOpener final : public WorkspaceOpener {
 public:
  struct Options {
    QString program = QStringLiteral("xdg-open");
    // What the sound-settings pane runs; nothing refuses it.
    std::optional<DesktopCommand> soundSettings;
  };

  // `executor` runs on the thread that owns this object and outlives it. The sound settings are
  // looked up once, here.
  explicit XdgWorkspaceOpener(dispatch::Executor& executor);
  XdgWorkspaceOpener(dispatch::Executor& executor, Options options);
  ~XdgWorkspaceOpener() override;
  XdgWorkspaceOpener(const XdgWorkspaceOpener&) = delete;
  XdgWorkspaceOpener& operator=(const XdgWorkspaceOpener&) = delete;

  void open(const std::string& url, const OpenConfiguration& configuration, OpenHandler handler) override;
  bool canOpen(const std::string& url) const override;

  // Programs started and not yet finished (for tests and diagnostics).
  std::size_t runningCount() const;

 private:
  struct Run;
  void settle(const std::shared_ptr<Run>& run, std::optional<OpenError> error);
  std::optional<OpenError> refusal(const std::string& url) const;

  dispatch::Executor& executor_;
  Options options_;
  std::vector<std::shared_ptr<Run>> runs_;
};

}  // namespace appkit
