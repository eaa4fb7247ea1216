// A later launch's hand-over, in the whole graph on the offscreen platform: while setup is
// unfinished it brings the setup window back to the front, and nothing happens once quitting.
// (The popover's side runs for real under an X server in scripts/tray_smoke.sh.)
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QWidget>

#include <memory>

#include "Analytics/LiveAnalyticsPolicyLoading.h"
#include "App/Application/MarloLiveMacOSApp.h"
#include "app_test_support.h"
#include "Engine/ScriptedLiveEngine.h"
#include "Setup/LiveSetupCoordinator.h"
#include "Support/LiveTelemetry.h"
#include "Views/Setup/LiveSetupWindowController.h"
#include "crashreporter/noop_reporter.h"
#include "qtdispatch/qt_main_executor.h"

namespace marlo {
namespace {

using app_test::pumpUntil;
using app_test::SilentPolicyLoader;

TEST(AppReopen, ALaterLaunchBringsUnfinishedSetupBackAndNothingWhileQuitting) {
  int argc = 1;
  char name[] = "app_reopen_test";
  char* argv[] = {name, nullptr};
  QApplication qt(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  dispatch::QtMainExecutor main;
  std::vector<int> exits;
  appkit::LiveApplication application{[&](int code) { exits.push_back(code); }};
  auto defaults = foundation::UserDefaults::inMemory();
  crashreporter::NoopReporter reporter;
  LiveTelemetry telemetry{reporter};
  foundation::NotificationCenter center;
  MarloLiveMacOSApp::Environment env;
  env.application = &application;
  env.mainExecutor = &main;
  env.userDefaults = defaults.get();
  env.bundle = &foundation::Bundle::main();
  env.arguments = {"MarloLiveMacOS"};
  env.telemetry = &telemetry;
  env.analyticsPolicyLoader = std::make_shared<SilentPolicyLoader>();
  env.notificationCenter = &center;
  env.makeEngine = [](std::shared_ptr<LiveChunkPreferencesRepository>, LivePitchShiftProviderFactoryRef) {
    return std::make_unique<fakes::ScriptedLiveEngine>();
  };
  auto graph = std::make_unique<MarloLiveMacOSApp>(std::move(env));
  application.setDelegate(&graph->delegate());

  // Before launching has shown setup there is nothing to bring back.
  graph->reopen();
  EXPECT_EQ(graph->setupWindow().window(), nullptr);

  application.finishLaunching();
  ASSERT_TRUE(pumpUntil([&] { return graph->setupWindow().window() && graph->setupWindow().window()->isVisible(); }));
  QWidget* window = graph->setupWindow().window();
  window->hide();  // behind other windows, as far as this platform can tell
  graph->reopen();
  EXPECT_TRUE(window->isVisible());
  EXPECT_EQ(graph->setupWindow().window(), window) << "the same window, not a second one";

  application.terminate();
  ASSERT_TRUE(pumpUntil([&] { return !exits.empty(); }));
  window->hide();
  graph->reopen();
  EXPECT_FALSE(window->isVisible());

  application.setDelegate(nullptr);
  graph.reset();
}

}  // namespace
}  // namespace marlo
