// The whole application graph on the offscreen platform, over the scripted engine and an
// in-memory user-defaults store: what "--autostart" does with and without completed setup, the
// settings window and the menu entry to it, the setup window at launch, the developer shortcut's
// wiring, and a quit that ends only after the engine.
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QTest>
#include <QWidget>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "App/Application/MarloLiveMacOSApp.h"
#include "app_test_support.h"
#include "App/LiveStatusItemContextMenu.h"
#include "App/Store/LiveMenuStore.h"
#include "Engine/ScriptedLiveEngine.h"
#include "Localization/LiveStrings.h"
#include "Support/LiveTelemetry.h"
#include "App/LiveStatusItemController.h"
#include "Setup/LiveSetupCoordinator.h"
#include "Views/Settings/LiveSettingsView.h"
#include "Views/Setup/LiveSetupWindowController.h"
#include "appkit/appkit_status_item_surface.h"
#include "crashreporter/noop_reporter.h"
#include "qtdispatch/qt_main_executor.h"

namespace marlo {
namespace {

using app_test::pumpUntil;
using app_test::SilentPolicyLoader;

constexpr const char* kSetupCompleted = "com.marlo.live.setup.completed.v1";

class AppGraph : public app_test::QtApplicationSuite {
 protected:

  void build(bool setupCompleted, std::vector<std::string> arguments) {
    if (setupCompleted) defaults_->set(kSetupCompleted, foundation::Value(true));
    MarloLiveMacOSApp::Environment env;
    env.application = &application_;
    env.mainExecutor = &main_;
    env.userDefaults = defaults_.get();
    env.bundle = &foundation::Bundle::main();
    env.arguments = std::move(arguments);
    env.telemetry = &telemetry_;
    env.analyticsPolicyLoader = std::make_shared<SilentPolicyLoader>();
    env.notificationCenter = &center_;
    env.makeEngine = [this](std::shared_ptr<LiveChunkPreferencesRepository>, LivePitchShiftProviderFactoryRef) {
      auto engine = std::make_unique<fakes::ScriptedLiveEngine>();
      engine_ = engine.get();
      return engine;
    };
    graph_ = std::make_unique<MarloLiveMacOSApp>(std::move(env));
    application_.setDelegate(&graph_->delegate());
  }

  void TearDown() override {
    application_.setDelegate(nullptr);
    graph_.reset();
  }

  bool engineWasEnabled() const {
    for (const auto& step : engine_->applied()) {
      if (step.state.enabled) return true;
    }
    return false;
  }

  dispatch::QtMainExecutor main_;
  std::vector<int> exits_;
  appkit::LiveApplication application_{[this](int code) { exits_.push_back(code); }};
  std::shared_ptr<foundation::UserDefaults> defaults_ = foundation::UserDefaults::inMemory();
  crashreporter::NoopReporter reporter_;
  LiveTelemetry telemetry_{reporter_};
  foundation::NotificationCenter center_;
  fakes::ScriptedLiveEngine* engine_ = nullptr;
  std::unique_ptr<MarloLiveMacOSApp> graph_;
};


TEST_F(AppGraph, AutostartTurnsLiveOnOnlyWithSetupCompleted) {
  struct Row {
    bool setupCompleted;
    std::vector<std::string> arguments;
    bool expectEnabled;
  };
  const std::vector<Row> rows = {
      {false, {"MarloLiveMacOS", "--autostart"}, false},
      {true, {"MarloLiveMacOS", "--autostart"}, true},
      {true, {"MarloLiveMacOS"}, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(::testing::Message() << "setup completed " << row.setupCompleted << ", arguments "
                                      << row.arguments.size());
    defaults_ = foundation::UserDefaults::inMemory();
    build(row.setupCompleted, row.arguments);
    EXPECT_EQ(graph_->wasSetupIncompleteAtLaunch(), !row.setupCompleted);
    ASSERT_TRUE(pumpUntil([&] { return engine_->waitIdle(std::chrono::milliseconds(0)); }));
    ASSERT_TRUE(engine_->waitIdle());
    EXPECT_EQ(engineWasEnabled(), row.expectEnabled);
    EXPECT_EQ(graph_->store().desiredState().enabled, row.expectEnabled);
    TearDown();
  }
}

// Launching starts setup: an incomplete one shows the setup window; a completed one shows no
// window and goes for the tray icon (or, on a desktop without a tray, reports that and quits
// after its shutdown). The application launches once, so one build per test.
class AppGraphLaunch : public AppGraph, public ::testing::WithParamInterface<bool> {};

TEST_P(AppGraphLaunch, ShowsTheSetupWindowOnlyWhileSetupIsIncomplete) {
  const bool setupCompleted = GetParam();
  build(setupCompleted, {"MarloLiveMacOS"});
  auto* trayItem = dynamic_cast<appkit::AppKitLiveStatusItemSurface*>(&graph_->statusItemController().surface());
  ASSERT_NE(trayItem, nullptr);
  application_.finishLaunching();
  ASSERT_TRUE(pumpUntil([&] {
    QWidget* window = graph_->setupWindow().window();
    return setupCompleted ? (trayItem->isStarted() || graph_->delegate().isTerminating())
                          : (window && window->isVisible());
  }));
  QWidget* window = graph_->setupWindow().window();
  EXPECT_EQ(window && window->isVisible(), !setupCompleted);
  EXPECT_FALSE(graph_->settingsWindow().isVisible());
  if (!setupCompleted) {
    EXPECT_EQ(window->width(), kLiveSetupWindowWidth);
    EXPECT_FALSE(trayItem->isStarted());
    EXPECT_FALSE(graph_->delegate().isTerminating());
  } else if (graph_->delegate().isTerminating()) {
    EXPECT_TRUE(pumpUntil([&] { return !exits_.empty(); }));
    EXPECT_EQ(exits_, std::vector<int>{0});
  }
}

INSTANTIATE_TEST_SUITE_P(SetupCompleted, AppGraphLaunch, ::testing::Bool());

// Setup asks the permission probe, which finds no audio server in this process: the request
// ends denied (never granted by default), and setup stays incomplete.
TEST_F(AppGraph, SetupsSystemAudioRequestGoesThroughTheProbe) {
  build(false, {"MarloLiveMacOS"});
  application_.finishLaunching();
  LiveSetupCoordinator& setup = graph_->setupCoordinator();
  ASSERT_TRUE(pumpUntil([&] { return setup.isWindowPresented(); }));
  bool done = false;
  setup.enableSystemAudio([&] { done = true; });
  ASSERT_TRUE(pumpUntil([&] { return done; }));
  EXPECT_EQ(setup.systemAudioState(), LiveSetupSystemAudioState::denied);
  EXPECT_FALSE(setup.isSetupCompleted());
}

TEST_F(AppGraph, TheSettingsWindowIsMadeOnceHiddenAndComesBackAfterAClose) {
  build(true, {"MarloLiveMacOS"});
  QWidget& window = graph_->settingsWindow();
  EXPECT_FALSE(window.isVisible());
  const auto* content = window.findChild<QWidget*>(QStringLiteral("settings"));
  ASSERT_NE(content, nullptr);
  EXPECT_EQ(window.width(), 400);
  EXPECT_EQ(window.size(), content->sizeHint()) << "as large as its content";
  EXPECT_EQ(window.minimumSize(), window.maximumSize()) << "not resizable";
  const Qt::WindowFlags flags = window.windowFlags();
  EXPECT_TRUE(flags.testFlag(Qt::WindowTitleHint));
  EXPECT_TRUE(flags.testFlag(Qt::WindowCloseButtonHint));
  EXPECT_FALSE(flags.testFlag(Qt::WindowMinimizeButtonHint));
  EXPECT_FALSE(flags.testFlag(Qt::WindowMaximizeButtonHint));
  EXPECT_FALSE(window.testAttribute(Qt::WA_DeleteOnClose));
  EXPECT_EQ(window.windowTitle().toStdString(), LiveStrings::current().text(LiveStringKey::menuSettings));
  const QPoint placed = window.pos();

  graph_->presentSettings();
  EXPECT_TRUE(window.isVisible());
  EXPECT_TRUE(window.close());
  QCoreApplication::processEvents();
  EXPECT_FALSE(window.isVisible());
  EXPECT_TRUE(exits_.empty()) << "closing the settings window does not quit";
  EXPECT_EQ(application_.terminationState(), appkit::TerminationState::running);

  graph_->presentSettings();
  EXPECT_EQ(&graph_->settingsWindow(), &window);
  EXPECT_TRUE(window.isVisible());
  EXPECT_EQ(window.pos(), placed) << "centred once, when built";
}

TEST_F(AppGraph, TheMenusSettingsEntryPresentsTheSettingsWindow) {
  build(true, {"MarloLiveMacOS"});
  ASSERT_FALSE(graph_->settingsWindow().isVisible());
  graph_->statusItemContextMenu().handleSettingsSelection();
  ASSERT_TRUE(pumpUntil([&] { return graph_->settingsWindow().isVisible(); }));
  // The view declares no meta-object of its own, so findChild<LiveSettingsView*> would take any
  // widget (the window's scroll area) for it: each child is asked what it is.
  const auto children = graph_->settingsWindow().findChildren<QWidget*>();
  EXPECT_TRUE(std::any_of(children.begin(), children.end(),
                          [](QWidget* w) { return dynamic_cast<LiveSettingsView*>(w) != nullptr; }))
      << "the settings form, not a blank window";
}

TEST_F(AppGraph, TheShortcutTogglesTheDeveloperSectionWhichStartsHidden) {
  build(true, {"MarloLiveMacOS"});
  EXPECT_FALSE(graph_->menuPresentation().isDeveloperSectionVisible());
  graph_->statusItemContextMenu().start();
  graph_->presentSettings();
  QTest::keyClick(&graph_->settingsWindow(), Qt::Key_D, Qt::ShiftModifier | Qt::ControlModifier);
  EXPECT_TRUE(graph_->menuPresentation().isDeveloperSectionVisible());
  QTest::keyClick(&graph_->settingsWindow(), Qt::Key_D, Qt::ShiftModifier | Qt::ControlModifier);
  EXPECT_FALSE(graph_->menuPresentation().isDeveloperSectionVisible());
  graph_->statusItemContextMenu().stop();
}

TEST_F(AppGraph, AQuitWhileLiveEndsAfterTheEngineStoppedWithExitZero) {
  // Not launched: a launch with setup completed looks for the tray, which the offscreen platform
  // lacks, and quits by itself; the quit here is the test's own.
  build(true, {"MarloLiveMacOS", "--autostart"});
  ASSERT_TRUE(pumpUntil([&] { return graph_->store().snapshot().phase == LivePhase::live; }));
  application_.terminate();
  application_.terminate();
  EXPECT_TRUE(exits_.empty());
  ASSERT_TRUE(pumpUntil([&] { return !exits_.empty(); }));
  EXPECT_EQ(exits_, std::vector<int>{0});
  EXPECT_EQ(engine_->current().phase, LivePhase::off);
  EXPECT_TRUE(graph_->shutdownCoordinator()->isShutdownComplete());
  // Nothing the user does now reaches the engine.
  const auto appliedBefore = engine_->applied().size();
  graph_->store().setEnabled(true, LiveAnalyticsSessionStartReason::userToggle);
  ASSERT_TRUE(engine_->waitIdle());
  EXPECT_EQ(engine_->applied().size(), appliedBefore);
}

}  // namespace
}  // namespace marlo
