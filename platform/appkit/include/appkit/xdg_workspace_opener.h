// The desktop's workspace: runs `xdg-open URL` through QProcess, the URL one argument of the
// program's argument list (never a shell command line), for https addresses only.
//
//   - Refused addresses (see validateOpenableURL) start nothing and report their error.
//   - The program exits 0: success. Another status: OpenError{"xdg-open", status}. It cannot be
//     started (not installed): OpenError{"QProcess", QProcess::ProcessError}. A crash: the same.
//   - xdg-open may stay until the browser it started exits. When it is still running after
//     `timeout` on the executor's clock, the open counts as done and success is reported; its
//     exit later reports nothing.
//   - Qt may signal both errorOccurred and finished for one run; the handler still runs once.
//   - Destroying the opener never waits: a program still running is left to finish on its own
//     (its QProcess is kept until it does, or until the process exits), and a handler not yet
//     called is called with success, as the address was handed over.
//
// The program's name is resolved on the PATH by QProcess. Handlers run on the executor's thread
// (the main thread in the application), posted, never inside open(). Main thread only.
#pragma once

#include <QString>

#include <chrono>
#include <memory>

#include "appkit/workspace_opener.h"
#include "dispatch/executor.h"

namespace appkit {

class XdgWorkspaceOpener final : public WorkspaceOpener {
 public:
  struct Options {
    QString program = QStringLiteral("xdg-open");
    dispatch::Duration timeout = std::chrono::seconds(5);
  };

  // `executor` runs on the thread that owns this object and outlives it.
  explicit XdgWorkspaceOpener(dispatch::Executor& executor);
  XdgWorkspaceOpener(dispatch::Executor& executor, Options options);
  ~XdgWorkspaceOpener() override;
  XdgWorkspaceOpener(const XdgWorkspaceOpener&) = delete;
  XdgWorkspaceOpener& operator=(const XdgWorkspaceOpener&) = delete;

  void open(const std::string& url, const OpenConfiguration& configuration, OpenHandler handler) override;

  // Programs started and not yet finished (for tests and diagnostics).
  std::size_t runningCount() const;

 private:
  struct Run;
  void settle(const std::shared_ptr<Run>& run, std::optional<OpenError> error);

  dispatch::Executor& executor_;
  Options options_;
  std::shared_ptr<int> life_ = std::make_shared<int>(0);
  std::vector<std::shared_ptr<Run>> runs_;
};

}  // namespace appkit
