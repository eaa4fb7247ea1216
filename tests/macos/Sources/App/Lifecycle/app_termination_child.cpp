// The application graph as a process, for app_termination_test: offscreen, over the scripted
// engine behind a gate. The engine's shutdown prints "engine-shutdown" and waits for one byte on
// stdin before it proceeds, so the test can signal again while the shutdown is under way.
//
// Prints, one line each: "ready" once launched; "should-terminate N" at every request to quit;
// "will-terminate"; then, after the event loop and the teardown, "engine-shutdowns N" and
// "exit-code N". Exits with the event loop's code.
#include <QApplication>
#include <QTimer>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <thread>

#include "App/Application/MarloLiveMacOSApp.h"
#include "Engine/ScriptedLiveEngine.h"
#include "appkit/termination_signals.h"
#include "qtdispatch/qt_main_executor.h"

namespace {

std::atomic<int> gEngineShutdowns{0};

void say(const char* format, int value = -1) {
  if (value < 0) {
    std::printf("%s\n", format);
  } else {
    std::printf("%s %d\n", format, value);
  }
  std::fflush(stdout);
}

class GatedEngine final : public marlo::LiveEngineService {
 public:
  ~GatedEngine() override {
    if (gate_.joinable()) gate_.join();
  }
  void apply(marlo::DesiredLiveState state, std::uint64_t token, dispatch::Job done) override {
    inner_.apply(std::move(state), token, std::move(done));
  }
  std::shared_ptr<marlo::LiveSnapshotStream> snapshots() override { return inner_.snapshots(); }
  void shutdown(dispatch::Job done) override {
    say("engine-shutdown");
    ++gEngineShutdowns;
    gate_ = std::thread([this, done = std::move(done)]() mutable {
      char byte = 0;
      [[maybe_unused]] const ssize_t n = ::read(STDIN_FILENO, &byte, 1);
      inner_.shutdown(std::move(done));
    });
  }

 private:
  marlo::fakes::ScriptedLiveEngine inner_;
  std::thread gate_;  // declared after inner_: joined before it goes
};

// Tells the test about every request, then lets the application's delegate decide.
class ReportingDelegate final : public appkit::ApplicationDelegate {
 public:
  explicit ReportingDelegate(appkit::ApplicationDelegate& inner) : inner_(inner) {}
  void applicationDidFinishLaunching(appkit::LiveApplication& app) override {
    inner_.applicationDidFinishLaunching(app);
    say("ready");
  }
  appkit::TerminateReply applicationShouldTerminate(appkit::LiveApplication& app) override {
    say("should-terminate", ++asked_);
    return inner_.applicationShouldTerminate(app);
  }
  void applicationWillTerminate(appkit::LiveApplication& app) override {
    say("will-terminate");
    inner_.applicationWillTerminate(app);
  }

 private:
  appkit::ApplicationDelegate& inner_;
  int asked_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  appkit::TerminationSignals terminationSignals;
  auto qt = std::make_unique<QApplication>(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  int code = -1;
  {
    dispatch::QtMainExecutor main;
    appkit::LiveApplication application;
    appkit::TerminationSignalNotifier notifier(terminationSignals, application);
    // Setup left incomplete: the launch shows the setup window. A completed one would look for
    // the tray, which the offscreen platform lacks, and quit by itself.
    auto defaults = foundation::UserDefaults::inMemory();
    marlo::MarloLiveMacOSApp::Environment env;
    env.application = &application;
    env.mainExecutor = &main;
    env.userDefaults = defaults.get();
    env.bundle = &foundation::Bundle::main();
    env.arguments = {"MarloLiveMacOS"};
    env.makeEngine = [](auto, auto) { return std::make_unique<GatedEngine>(); };
    struct NoPolicy final : marlo::LiveAnalyticsPolicyLoading {
      void loadPolicy(Completion) override {}
    };
    env.analyticsPolicyLoader = std::make_shared<NoPolicy>();
    auto graph = std::make_unique<marlo::MarloLiveMacOSApp>(std::move(env));
    ReportingDelegate delegate(graph->delegate());
    application.setDelegate(&delegate);
    QTimer::singleShot(0, [&application] { application.finishLaunching(); });
    code = QApplication::exec();
    application.setDelegate(nullptr);
    graph.reset();
  }
  qt.reset();
  say("engine-shutdowns", gEngineShutdowns.load());
  say("exit-code", code);
  return code;
}
