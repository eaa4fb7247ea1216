// A tiny application for the termination tests: the termination signals installed first, a Qt
// event loop with a LiveApplication, and a delegate that prints what it is asked. Prints
// "ready", then one line per event, then "exit-code N" when exec() returns, and returns N.
//
//   appkit_termination_child now|later
//     now:   the delegate answers terminate now.
//     later: the delegate answers later and replies true after the second request, as when a
//            shutdown is still running when the user asks again.
#include <QCoreApplication>
#include <QTimer>

#include <sys/resource.h>

#include <cstdio>
#include <cstring>

#include "appkit/live_application.h"
#include "appkit/termination_signals.h"

namespace {

void say(const char* line, int n = -1) {
  if (n >= 0) {
    std::printf("%s %d\n", line, n);
  } else {
    std::printf("%s\n", line);
  }
  std::fflush(stdout);
}

class PrintingDelegate final : public appkit::ApplicationDelegate {
 public:
  explicit PrintingDelegate(bool defer) : defer_(defer) {}

  appkit::TerminateReply applicationShouldTerminate(appkit::LiveApplication& app) override {
    say("should-terminate", ++asked_);
    if (!defer_) return appkit::TerminateReply::now;
    if (asked_ == 2) QTimer::singleShot(0, [&app] { app.replyToShouldTerminate(true); });
    return appkit::TerminateReply::later;
  }
  void applicationWillTerminate(appkit::LiveApplication&) override { say("will-terminate"); }

 private:
  const bool defer_;
  int asked_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || (std::strcmp(argv[1], "now") != 0 && std::strcmp(argv[1], "later") != 0)) {
    std::fprintf(stderr, "usage: %s now|later\n", argv[0]);
    return 2;
  }
  // The tests end a hung child with SIGQUIT: no core file for that.
  const rlimit noCore{0, 0};
  setrlimit(RLIMIT_CORE, &noCore);

  appkit::TerminationSignals termination;
  if (!termination.isInstalled()) return 3;
  QCoreApplication app(argc, argv);
  appkit::LiveApplication live;
  PrintingDelegate delegate(std::strcmp(argv[1], "later") == 0);
  live.setDelegate(&delegate);
  const appkit::TerminationSignalNotifier notifier(termination, live);
  say("ready");
  const int code = QCoreApplication::exec();
  say("exit-code", code);
  return code;
}
