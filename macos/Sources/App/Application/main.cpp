// MarloLiveMacOS: the tray application.
//
//   options checked (--help, usage errors) ─▶ a running copy asked ─▶
//   arguments captured, SIGPIPE ignored ─▶ termination signals caught ─▶ platform chosen ─▶ QApplication
//   ─▶ main executor, application object, graph ─▶ launch on the loop's first turn ─▶ exec()
//   ─▶ teardown: interface, store with its engine, telemetry, QApplication ─▶ exit code
//
// A quit (the menu, setup, SIGTERM/SIGINT/SIGHUP) asks the delegate, which shuts the store and
// its engine down before the loop ends. If the loop ends any other way in the middle of that,
// the teardown still stops the engine.
#include <QApplication>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <variant>
#include <vector>

#include "Analytics/LiveAnalytics.h"
#include "App/Application/LiveAudioBackend.h"
#include "App/Application/LiveCommandLine.h"
#include "App/Application/LiveHandOverReport.h"
#include "App/Application/LiveProcessEngine.h"
#include "App/Application/MarloLiveMacOSApp.h"
#include "Support/LiveDiagnostics.h"
#include "appkit/live_application.h"
#include "appkit/single_instance.h"
#include "appkit/termination_signals.h"
#include "foundation/bundle.h"
#include "foundation/log.h"
#include "foundation/process_info.h"
#include "foundation/user_defaults.h"
#include "net/https_client.h"
#include "pulseaudio_backend/backend.h"
#include "qtdispatch/qt_main_executor.h"

namespace {

constexpr const char* kInstanceName = "MarloLiveMacOS";

bool hasPlatformArgument(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-platform") == 0 || std::strcmp(argv[i], "--platform") == 0) return true;
  }
  return false;
}

bool isSet(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

// The user's choice wins. Otherwise X11 when there is a display: the popover is placed at the
// tray icon, which needs global window positions (Wayland clients cannot place windows; XWayland
// can). Without any display the offscreen platform keeps the process running (the tray then
// reports itself missing) instead of Qt aborting for want of a display.
void choosePlatform(int argc, char** argv, const foundation::Logger& log) {
  if (isSet("QT_QPA_PLATFORM") || hasPlatformArgument(argc, argv)) return;
  if (isSet("DISPLAY")) {
    // A display that cannot be reached falls back to offscreen rather than aborting.
    setenv("QT_QPA_PLATFORM", "xcb;offscreen", 1);
    return;
  }
  log.notice("No display found (DISPLAY is not set); running without a window system", {});
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
}

}  // namespace

int main(int argc, char** argv) {
  // The options first: help and mistakes are answered here, before a running copy is asked.
  const marlo::LiveCommandLine options = marlo::parseLiveCommandLine(std::vector<std::string>(argv + 1, argv + argc));
  if (std::holds_alternative<marlo::LiveCommandLineHelp>(options)) {
    std::fputs(marlo::liveHelpText().c_str(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  if (const auto* error = std::get_if<marlo::LiveCommandLineError>(&options)) {
    std::fprintf(stderr, "%s: %s\n%s", kInstanceName, error->message.c_str(), marlo::liveUsageText().c_str());
    return marlo::kLiveUsageErrorExitCode;
  }
  // One copy per user: a later launch hands over to the running one (its popover, or setup while
  // setup is unfinished) and ends before it has started or written anything, saying which of its
  // options the running copy did not take, and failing when that copy did not answer.
  auto instance = appkit::SingleInstance::claim(kInstanceName);
  if (instance.role() == appkit::SingleInstance::Role::handedOver) {
    const marlo::LiveHandOverReport report =
        marlo::makeLiveHandOverReport(instance, std::vector<std::string>(argv + 1, argv + argc));
    if (!report.message.empty()) std::fputs(report.message.c_str(), stderr);
    return report.exitCode;
  }
  foundation::ProcessInfo::captureArguments(argc, argv);
  // Before any thread and any https request: a peer closing a TLS connection mid-write would
  // otherwise end the process with SIGPIPE (crash reports, analytics, the policy request).
  net::initializeProcess();
  // Before any thread starts and before the graph: a signal during start-up waits in the pipe.
  appkit::TerminationSignals terminationSignals;
  const foundation::Logger log(foundation::kSubsystem, "app");
  if (instance.role() == appkit::SingleInstance::Role::unguarded) {
    log.notice("operation=single-instance state=unguarded reason=%{public}s", {instance.reason()});
  }
  choosePlatform(argc, argv, log);

  // The audio the engine captures and plays: the desktop sound server, unless
  // MARLO_AUDIO_BACKEND picks the simulated one. The sound server is connected to off the main
  // thread (LiveAudioBackend.h): the windows never wait for it, the engine and setup's check do.
  // A server that is not up yet (it starts after the session, or restarts) is connected to when
  // Live starts; until then turning Live on fails with the route's error. Without a backend at
  // all the application still runs and quits normally.
  std::string audioError;
  pulseaudio_backend::Config pulseConfig;
  pulseConfig.startWithoutServer = true;
  auto audio = marlo::LiveAudioBackendInstallation::install(pulseaudio_backend::BackendKind::pulse, pulseConfig,
                                                            &audioError);
  if (!audio) log.error("operation=install-audio-backend state=failed reason=%{public}s", {audioError});

  auto qtApp = std::make_unique<QApplication>(argc, argv);
  // The settings and setup windows hide on close; only a quit ends the process.
  QApplication::setQuitOnLastWindowClosed(false);
  // Later launches are heard from here on; their requests are handled once the loop runs, by the
  // graph while there is one.
  marlo::MarloLiveMacOSApp* reopenTarget = nullptr;
  std::string listenError;
  if (instance.role() == appkit::SingleInstance::Role::primary &&
      !instance.listen([&reopenTarget] { if (reopenTarget) reopenTarget->reopen(); }, &listenError)) {
    log.error("operation=single-instance state=failed reason=%{public}s", {listenError});
  }

  int exitCode = 0;
  {
    dispatch::QtMainExecutor mainExecutor;
    appkit::LiveApplication application;
    appkit::TerminationSignalNotifier notifier(terminationSignals, application);
    marlo::LiveAnalytics::installShared(mainExecutor);

    const auto& process = foundation::ProcessInfo::current();
    marlo::MarloLiveMacOSApp::Environment environment;
    environment.application = &application;
    environment.mainExecutor = &mainExecutor;
    environment.userDefaults = &foundation::UserDefaults::standard();
    environment.bundle = &foundation::Bundle::main();
    environment.arguments = process.arguments();
    environment.environment = process.environment();
    environment.makeEngine = marlo::makeLiveProcessEngineFactory();
    auto graph = std::make_unique<marlo::MarloLiveMacOSApp>(std::move(environment));

    application.setDelegate(&graph->delegate());
    reopenTarget = graph.get();
    QTimer::singleShot(0, [&application] { application.finishLaunching(); });
    exitCode = QApplication::exec();

    // Teardown in a fixed order: the delegate off the application, then the graph (the
    // interface, then the store with its engine), then the executor and Qt. Telemetry and
    // analytics were flushed by the shutdown and are never destroyed (late reports stay safe);
    // the crash reporter closes itself at exit, which marks this run as a clean one.
    application.setDelegate(nullptr);
    reopenTarget = nullptr;
    graph.reset();
  }
  instance.stopListening();
  // The engine's last status reaches the diagnostics file, unless its disk hangs.
  marlo::LiveDiagnostics::shared().flush(std::chrono::seconds(1));
  qtApp.reset();
  // Every audio client is gone: the backend releases what it still holds (normal audio back). A
  // sound server still being connected to is waited for a moment, then left to the process's
  // exit.
  audio.reset();
  return exitCode;
}
