/*
 * Opens an address by launching a desktop program through QProcess and reports the result once,
 * through a handler posted to the executor. An address is first refused or accepted; an accepted
 * one becomes a Run held in runs_, and the process's signals then settle that Run and remove it.
 * The sound settings destination is launched with a command found by searching a table of known
 * tools, other addresses with the configured opener program. Destroying the opener settles
 * whatever is still running and hands those processes to a static set that outlives it.
 */
#include "appkit/xdg_workspace_opener.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>

#include <algorithm>
#include <set>

namespace appkit {

namespace {

// Programs whose opener was destroyed while they still ran. They are neither killed (xdg-open
// may have become the browser itself) nor waited for: each deletes itself when it finishes, and
// those still running at exit are left to the process's end. The set is never destroyed, so no
// QProcess destructor (which would wait) runs at exit.
std::set<QProcess*>& abandonedProcesses() {
  static auto* processes = new std::set<QProcess*>;
  return *processes;
}

void abandon(QProcess* process) {
  // The signal handlers connected in open() capture the opener, so they must be gone before it is.
  QObject::disconnect(process, nullptr, nullptr, nullptr);
  abandonedProcesses().insert(process);
  const auto release = [process] {
    abandonedProcesses().erase(process);
    // Runs inside one of the process's own signals, so a direct delete would destroy the sender in
    // mid-emission.
    process->deleteLater();
  };
  QObject::connect(process, &QProcess::finished, process, release);
  // A failed start emits no finished signal and needs its own release; after a crash finished
  // still follows, so releasing here too would do it twice.
  QObject::connect(process, &QProcess::errorOccurred, process, [release](QProcess::ProcessError error) {
    if (error == QProcess::FailedToStart) release();
  });
}

// The code is Qt's enum value, and FailedToStart is 0, so a code of 0 here is still a failure.
OpenError processError(QProcess::ProcessError error, const QString& program, const QString& detail) {
  return OpenError{"QProcess", static_cast<std::int64_t>(error), "QProcess::ProcessError",
                   program.toStdString() + " did not run: " + detail.toStdString()};
}

struct SoundSettingsCandidate {
  const char* desktops;  // colon-separated; empty: any desktop
  DesktopCommand command;
};

// Order matters: among candidates of equal standing the earlier one wins.
const std::vector<SoundSettingsCandidate>& soundSettingsCandidates() {
  static const std::vector<SoundSettingsCandidate> candidates = {
      {"GNOME:Unity:Budgie", {QStringLiteral("gnome-control-center"), {QStringLiteral("sound")}}},
      {"KDE", {QStringLiteral("systemsettings"), {QStringLiteral("kcm_pulseaudio")}}},
      {"KDE", {QStringLiteral("kcmshell6"), {QStringLiteral("kcm_pulseaudio")}}},
      {"KDE", {QStringLiteral("kcmshell5"), {QStringLiteral("kcm_pulseaudio")}}},
      {"X-Cinnamon", {QStringLiteral("cinnamon-settings"), {QStringLiteral("sound")}}},
      {"MATE", {QStringLiteral("mate-volume-control"), {}}},
      {"", {QStringLiteral("pavucontrol-qt"), {}}},
      {"", {QStringLiteral("pavucontrol"), {}}},
  };
  return candidates;
}

bool isSoundSettingsDestination(const std::string& url) {
  return QString::fromStdString(url).compare(QLatin1String(kSoundSettingsDestination), Qt::CaseInsensitive) == 0;
}

}  // namespace

std::optional<DesktopCommand> findSoundSettingsCommand(const QString& currentDesktop, const QStringList& searchPath) {
  QStringList directories;
  for (const QString& d : searchPath) {
    if (!d.isEmpty()) directories.push_back(d);  // an empty entry would mean the working directory
  }
  // findExecutable treats an empty list as a request to search PATH, which would ignore the
  // caller's choice.
  if (directories.isEmpty()) return std::nullopt;
  const QStringList running = currentDesktop.split(QLatin1Char(':'), Qt::SkipEmptyParts);
  const auto isRunning = [&](const SoundSettingsCandidate& c) {
    const QStringList names = QString::fromLatin1(c.desktops).split(QLatin1Char(':'), Qt::SkipEmptyParts);
    return std::any_of(names.begin(), names.end(),
                       [&](const QString& n) { return running.contains(n, Qt::CaseInsensitive); });
  };
  // Two passes put the running desktop's tools first and keep table order within each group. With
  // "KDE" the order is systemsettings, kcmshell6, kcmshell5, then gnome-control-center and the
  // rest, ending with pavucontrol. Entries with no desktop never match, so they always fall in the
  // second pass.
  std::vector<const SoundSettingsCandidate*> ordered;
  for (const auto& c : soundSettingsCandidates()) {
    if (isRunning(c)) ordered.push_back(&c);
  }
  for (const auto& c : soundSettingsCandidates()) {
    if (!isRunning(c)) ordered.push_back(&c);
  }
  for (const SoundSettingsCandidate* c : ordered) {
    const QString path = QStandardPaths::findExecutable(c->command.program, directories);
    if (!path.isEmpty()) return DesktopCommand{path, c->command.arguments};
  }
  return std::nullopt;
}

// An unset PATH yields no usable directory, so the result is then none.
std::optional<DesktopCommand> findSoundSettingsCommand() {
  return findSoundSettingsCommand(qEnvironmentVariable("XDG_CURRENT_DESKTOP"),
                                  qEnvironmentVariable("PATH").split(QDir::listSeparator()));
}

// One launched program. The process has no QObject parent, so either finish in open() or abandon()
// has to arrange its deletion.
struct XdgWorkspaceOpener::Run {
  QProcess* process = nullptr;  // deleted (later) once it finished or failed to start
  OpenHandler handler;          // empty once reported
  QString name;                 // the program as the errors name it
};

// The sound settings tool is looked up once, here; one installed later is not noticed by this
// opener.
XdgWorkspaceOpener::XdgWorkspaceOpener(dispatch::Executor& executor)
    : XdgWorkspaceOpener(executor, Options{QStringLiteral("xdg-open"), findSoundSettingsCommand()}) {}

XdgWorkspaceOpener::XdgWorkspaceOpener(dispatch::Executor& executor, Options options)
    : executor_(executor), options_(std::move(options)) {}

XdgWorkspaceOpener::~XdgWorkspaceOpener() {
  for (const std::shared_ptr<Run>& run : runs_) {
    // The program's outcome is still unknown, so the handler is told there was no error instead of
    // being dropped.
    settle(run, std::nullopt);
    abandon(run->process);
  }
}

std::size_t XdgWorkspaceOpener::runningCount() const { return runs_.size(); }

void XdgWorkspaceOpener::settle(const std::shared_ptr<Run>& run, std::optional<OpenError> error) {
  // An empty handler marks a Run as already reported, which keeps a second call from reporting
  // again.
  if (!run->handler) return;
  OpenHandler handler = std::move(run->handler);
  // A moved-from std::function has an unspecified state, so it is emptied explicitly for the check
  // above.
  run->handler = nullptr;
  executor_.post([handler = std::move(handler), error = std::move(error)]() mutable { handler(std::move(error)); });
}

std::optional<OpenError> XdgWorkspaceOpener::refusal(const std::string& url) const {
  // Without a command the destination gets no exemption and goes through the general address
  // check.
  if (isSoundSettingsDestination(url) && options_.soundSettings) return std::nullopt;
  return validateOpenableURL(url);
}

bool XdgWorkspaceOpener::canOpen(const std::string& url) const { return !refusal(url).has_value(); }

void XdgWorkspaceOpener::open(const std::string& url, const OpenConfiguration&, OpenHandler handler) {
  // Keeps the handler callable on the refusal path, and keeps settle() from taking a missing
  // handler for one already reported.
  if (!handler) handler = [](std::optional<OpenError>) {};
  if (auto refused = refusal(url)) {
    executor_.post([handler = std::move(handler), refused = std::move(*refused)]() mutable { handler(std::move(refused)); });
    return;
  }

  auto run = std::make_shared<Run>();
  run->handler = std::move(handler);
  run->process = new QProcess;
  QProcess& process = *run->process;
  if (isSoundSettingsDestination(url)) {
    // Fixed arguments: nothing of the address reaches the program.
    process.setProgram(options_.soundSettings->program);
    process.setArguments(options_.soundSettings->arguments);
  } else {
    process.setProgram(options_.program);
    process.setArguments({QString::fromStdString(url)});
  }
  run->name = QFileInfo(process.program()).fileName();
  // By default QProcess pipes the output and buffers it in memory until read, and nothing here
  // reads it.
  process.setStandardInputFile(QProcess::nullDevice());
  process.setStandardOutputFile(QProcess::nullDevice());
  process.setStandardErrorFile(QProcess::nullDevice());
  runs_.push_back(run);

  // Weak, so that the connections do not keep the Run alive; runs_ is its lasting owner.
  const std::weak_ptr<Run> weakRun = run;
  const auto finish = [this, weakRun] {
    const auto found = std::find_if(runs_.begin(), runs_.end(), [&](const auto& r) { return r == weakRun.lock(); });
    if (found == runs_.end()) return;
    (*found)->process->deleteLater();
    runs_.erase(found);
  };
  // The connections live with the process: destroying the opener abandons it, which drops them.
  QObject::connect(&process, &QProcess::finished, &process, [this, weakRun, finish](int exitCode, QProcess::ExitStatus status) {
    if (const auto r = weakRun.lock()) {
      if (status == QProcess::CrashExit) {
        settle(r, processError(QProcess::Crashed, r->name, r->process->errorString()));
      } else if (exitCode != 0) {
        // The program's own status becomes the code: xdg-open ending with 3 gives code 3 in the
        // domain "xdg-open".
        settle(r, OpenError{r->name.toStdString(), exitCode, "appkit::XdgOpenExitStatus",
                            r->name.toStdString() + " exited with status " + std::to_string(exitCode)});
      } else {
        settle(r, std::nullopt);
      }
    }
    finish();
  });
  QObject::connect(&process, &QProcess::errorOccurred, &process, [this, weakRun, finish](QProcess::ProcessError error) {
    // A crash also ends in finished, which reports it; only a failed start ends here.
    if (error != QProcess::FailedToStart) return;
    if (const auto r = weakRun.lock()) settle(r, processError(error, r->name, r->process->errorString()));
    finish();
  });

  // Comes last because the outcome arrives only through signals: the connections and the entry in
  // runs_ must exist before a start can fail.
  process.start();
}

}  // namespace appkit
