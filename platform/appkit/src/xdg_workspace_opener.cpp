#include "appkit/xdg_workspace_opener.h"

#include <QProcess>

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
  QObject::disconnect(process, nullptr, nullptr, nullptr);
  abandonedProcesses().insert(process);
  const auto release = [process] {
    abandonedProcesses().erase(process);
    process->deleteLater();
  };
  QObject::connect(process, &QProcess::finished, process, release);
  QObject::connect(process, &QProcess::errorOccurred, process, [release](QProcess::ProcessError error) {
    if (error == QProcess::FailedToStart) release();
  });
}

OpenError processError(QProcess::ProcessError error, const QString& detail) {
  return OpenError{"QProcess", static_cast<std::int64_t>(error), "QProcess::ProcessError",
                   "xdg-open did not run: " + detail.toStdString()};
}

}  // namespace

struct XdgWorkspaceOpener::Run {
  QProcess* process = nullptr;  // deleted (later) once it finished or failed to start
  OpenHandler handler;          // empty once reported
  dispatch::TimerId timer = 0;
};

XdgWorkspaceOpener::XdgWorkspaceOpener(dispatch::Executor& executor) : XdgWorkspaceOpener(executor, Options{}) {}

XdgWorkspaceOpener::XdgWorkspaceOpener(dispatch::Executor& executor, Options options)
    : executor_(executor), options_(std::move(options)) {}

XdgWorkspaceOpener::~XdgWorkspaceOpener() {
  for (const std::shared_ptr<Run>& run : runs_) {
    settle(run, std::nullopt);
    abandon(run->process);
  }
}

std::size_t XdgWorkspaceOpener::runningCount() const { return runs_.size(); }

void XdgWorkspaceOpener::settle(const std::shared_ptr<Run>& run, std::optional<OpenError> error) {
  if (!run->handler) return;
  OpenHandler handler = std::move(run->handler);
  run->handler = nullptr;
  if (run->timer != 0) executor_.cancel(run->timer);
  run->timer = 0;
  executor_.post([handler = std::move(handler), error = std::move(error)]() mutable { handler(std::move(error)); });
}

void XdgWorkspaceOpener::open(const std::string& url, const OpenConfiguration&, OpenHandler handler) {
  if (!handler) handler = [](std::optional<OpenError>) {};
  if (auto refused = validateOpenableURL(url)) {
    executor_.post([handler = std::move(handler), refused = std::move(*refused)]() mutable { handler(std::move(refused)); });
    return;
  }

  auto run = std::make_shared<Run>();
  run->handler = std::move(handler);
  run->process = new QProcess;
  QProcess& process = *run->process;
  process.setProgram(options_.program);
  process.setArguments({QString::fromStdString(url)});
  process.setStandardInputFile(QProcess::nullDevice());
  process.setStandardOutputFile(QProcess::nullDevice());
  process.setStandardErrorFile(QProcess::nullDevice());
  runs_.push_back(run);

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
        settle(r, processError(QProcess::Crashed, r->process->errorString()));
      } else if (exitCode != 0) {
        settle(r, OpenError{"xdg-open", exitCode, "appkit::XdgOpenExitStatus",
                            "xdg-open exited with status " + std::to_string(exitCode)});
      } else {
        settle(r, std::nullopt);
      }
    }
    finish();
  });
  QObject::connect(&process, &QProcess::errorOccurred, &process, [this, weakRun, finish](QProcess::ProcessError error) {
    // A crash also ends in finished, which reports it; only a failed start ends here.
    if (error != QProcess::FailedToStart) return;
    if (const auto r = weakRun.lock()) settle(r, processError(error, r->process->errorString()));
    finish();
  });

  // Still running after the time-out: the browser has the address; report success now.
  run->timer = executor_.schedule(options_.timeout, [this, life = std::weak_ptr<int>(life_), weakRun] {
    if (life.expired()) return;
    if (const auto r = weakRun.lock()) {
      r->timer = 0;
      settle(r, std::nullopt);
    }
  });
  process.start();
}

}  // namespace appkit
