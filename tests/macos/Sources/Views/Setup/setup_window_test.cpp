// The setup window on the offscreen platform with two screens (the committed
// offscreen-two-screens.json, named by the test's environment): the first show on the pointer's
// screen, later shows, closing, the rows per state, the privacy switch and the logo.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCursor>
#include <QLabel>
#include <QScreen>
#include <QTest>

#include "../../../../platform/foundation/test_dir.h"
#include "../../Setup/FakeSetupAnalytics.h"
#include "../KeyStrings.h"
#include "../app_strings.h"
#include "Fakes/RecordingLiveTelemetry.h"
#include "Views/Setup/LiveSetupRequirementRow.h"
#include "Views/Setup/LiveSetupView.h"
#include "Views/Setup/LiveSetupWindowController.h"
#include "appkit/switch_button.h"
#include "appkit/symbol_icons.h"
#include "dispatch/manual_executor.h"
#include "foundation/user_defaults.h"

namespace marlo {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;
using Audio = LiveSetupSystemAudioState;

// Runs the real coordinator, window controller and view over fakes. The actions write to one
// journal, which also takes the activation policy, so a test can check the order across both. The
// permission and mixer replies are held back until the test gives them, which lets it look at the
// states in between.
class SetupWindowTest : public testing::Test {
 protected:
  SetupWindowTest() {
    LiveSetupActions actions;
    // Keeps the reply callback without calling it, so the step stays in "requesting" until the
    // test calls permission(...).
    actions.requestSystemAudio = [this](auto done) { permission = std::move(done); };
    actions.openSystemAudioSettings = [this] { journal.push_back("openSettings"); };
    actions.startStatusItem = [this] {
      journal.push_back("startStatusItem");
      return true;
    };
    actions.stopStatusItem = [this] { journal.push_back("stopStatusItem"); };
    // Held back in the same way: mixer(true) later reports that the mixer has opened.
    actions.showMixer = [this](auto done) { mixer = std::move(done); };
    actions.quitApplication = [this] { journal.push_back("quit"); };
    coordinator = std::make_shared<LiveSetupCoordinator>(std::make_shared<UserDefaultsLiveSetupPersistence>(*defaults),
                                                         analytics, std::move(actions), telemetry, main);
    mode->setActivationPolicy = [this](appkit::ActivationPolicy p) {
      journal.push_back(p == appkit::ActivationPolicy::regular ? "regular" : "accessory");
    };
    // The controller needs the coordinator in order to be built, and the coordinator needs the
    // controller to show a window, so the second link is made afterwards.
    controller = std::make_shared<LiveSetupWindowController>(coordinator, mode, keyStrings(), logo);
    coordinator->setWindowPresenter(controller);
  }

  // What the coordinator published, drawn.
  void settle() {
    // The executor goes first, because work it runs can post Qt events such as redraws, which the
    // next call then handles.
    main.runPending();
    QApplication::processEvents();
  }
  static std::vector<QString> buttonTexts(const LiveSetupRequirementRow& row) {
    std::vector<QString> out;
    // Lists the secondary button before the primary one. A missing button is skipped, so a row
    // with only text gives an empty list.
    for (auto* b : {row.secondaryButton(), row.primaryButton()}) {
      if (b) out.push_back(b->text());
    }
    return out;
  }

  // QApplication refers to these for its whole life, so they are declared before it.
  int argc_ = 1;
  char name_[5] = "test";
  char* argv_[2] = {name_, nullptr};
  QApplication app_{argc_, argv_};
  dispatch::ManualExecutor main;
  // Kept in memory and made anew for each test, so a finished setup step cannot leak into the next
  // one.
  std::shared_ptr<foundation::UserDefaults> defaults = foundation::UserDefaults::inMemory();
  FakeSetupAnalytics analytics;
  fakes::RecordingLiveTelemetry telemetry;
  std::vector<std::string> journal;
  std::function<void(LiveSystemAudioPermissionResult)> permission;
  std::function<void(bool)> mixer;
  std::shared_ptr<LiveSetupApplicationMode> mode = std::make_shared<LiveSetupApplicationMode>();
  std::optional<std::filesystem::path> logo = std::filesystem::path(MARLO_LIVE_RESOURCES_DIR) / "MarloLive.png";
  // Declared after the application, the executor and the fakes, so these two references are let go
  // while everything they use still exists.
  std::shared_ptr<LiveSetupCoordinator> coordinator;
  std::shared_ptr<LiveSetupWindowController> controller;
};

TEST_F(SetupWindowTest, FirstShowFadesInCentredOnThePointersScreen) {
  // The test needs the two-screen configuration; without it the index below would be out of range.
  ASSERT_EQ(QGuiApplication::screens().size(), 2);
  const QRect second = QGuiApplication::screens()[1]->geometry();
  QCursor::setPos(second.center());
  // Confirms that the platform really moved the pointer, as the expected position depends on it.
  ASSERT_EQ(QGuiApplication::screenAt(QCursor::pos()), QGuiApplication::screens()[1]);

  // Nothing is stored yet, so starting shows the window straight away. No events are processed
  // until the opacity has been checked, because the fade would otherwise already be over.
  coordinator->start();
  EXPECT_THAT(journal, ElementsAre("regular"));
  QWidget* window = controller->window();
  ASSERT_NE(window, nullptr);
  EXPECT_TRUE(window->isVisible());
  EXPECT_EQ(window->windowOpacity(), 0.0);  // until the queued call
  EXPECT_EQ(window->windowTitle(), "<setup.title>");
  EXPECT_EQ(window->width(), 640);
  const int height = window->height();
  EXPECT_EQ(height, 690) << "its full height where the screen has room";
  // Shows that 690 is a height the window picks and not just what its content needs, so there is
  // spare room to share out above and below.
  EXPECT_LT(controller->view()->minimumSizeHint().height(), 690) << "the content is shorter";
  // The content centred in it: as much room above the header as below the last row.
  const LiveSetupView& view = *controller->view();
  const int above = view.logo()->mapTo(window, QPoint(0, 0)).y();
  // The row's bottom edge is mapped into the window and taken from the height, which leaves the
  // space below it. The tolerance of 2 covers rounding when the spare room is split in half.
  const int below = height - view.readyRow()->mapTo(window, QPoint(0, view.readyRow()->height())).y();
  EXPECT_NEAR(above, below, 2);
  EXPECT_FALSE(window->windowFlags() & (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint));
  QApplication::processEvents();
  EXPECT_EQ(window->windowOpacity(), 1.0);
  // Centred in the second screen's visible frame: (1280 + (1920 - 640) / 2, (1080 - h) / 2).
  EXPECT_EQ(window->frameGeometry().topLeft(), QPoint(1920, (1080 - height) / 2));
}

TEST_F(SetupWindowTest, LaterShowsKeepThePlaceWithoutFading) {
  QCursor::setPos(QPoint(10, 10));
  controller->show();
  QApplication::processEvents();
  QWidget* window = controller->window();
  // Stands for the user dragging the window. It is not a centred position, so placing the window
  // again on a later show would be noticed.
  window->move(100, 50);
  controller->orderOutWindow();
  EXPECT_FALSE(window->isVisible());
  controller->show();
  EXPECT_TRUE(window->isVisible());
  // Checked before any events are processed: a second fade would still have the window at 0.0
  // here.
  EXPECT_EQ(window->windowOpacity(), 1.0);
  QApplication::processEvents();
  EXPECT_EQ(window->pos(), QPoint(100, 50));
  EXPECT_EQ(controller->window(), window);  // the same window

  window->showMinimized();
  // Showing must also bring back a minimised window, not merely leave it visible in the panel.
  controller->show();
  EXPECT_FALSE(window->isMinimized());
  // Each of the three shows sets the regular policy again, and ordering the window out adds
  // nothing.
  EXPECT_THAT(journal, ElementsAre("regular", "regular", "regular"));
}

TEST_F(SetupWindowTest, TheCloseButtonBeforeTheEndQuitsOnce) {
  coordinator->start();
  settle();
  // Setup is not finished, so closing the window means leaving the application, and this must be
  // reported a single time.
  controller->window()->close();
  EXPECT_THAT(journal, ElementsAre("regular", "quit"));
  EXPECT_FALSE(coordinator->isWindowPresented());
  controller->show();  // the same window comes back
  EXPECT_TRUE(controller->window()->isVisible());

  // Closing a hidden window reports too, once.
  controller->orderOutWindow();
  controller->closeWindow();
  // The second "regular" comes from showing the window again and the second "quit" from closing it
  // while hidden. Ordering it out in between reports nothing.
  EXPECT_THAT(journal, ElementsAre("regular", "quit", "regular", "quit"));
}

TEST_F(SetupWindowTest, ASuccessfulOpenClosesTheHiddenWindowWithoutQuitting) {
  // The fixture's coordinator was built before this flag was set, so a new coordinator and
  // controller are made to start with the audio step already done.
  defaults->set(kSetupSystemAudioDefaultsKey, true);
  // The actions are read from the old coordinator before the assignment replaces it. They still
  // write to this fixture's journal and still hold the mixer reply back.
  coordinator = std::make_shared<LiveSetupCoordinator>(std::make_shared<UserDefaultsLiveSetupPersistence>(*defaults),
                                                       analytics, coordinator->actions(), telemetry, main);
  controller = std::make_shared<LiveSetupWindowController>(coordinator, mode, keyStrings(), logo);
  coordinator->setWindowPresenter(controller);
  coordinator->start();
  settle();
  // The click starts the status item and asks for the mixer. The window is out of the way but not
  // closed until the reply comes, so that a failure could bring it back.
  QTest::mouseClick(controller->view()->readyRow()->primaryButton(), Qt::LeftButton);
  EXPECT_FALSE(controller->window()->isVisible());  // ordered out while the mixer opens
  // This close comes from the application itself, so it must not be taken for the user's close,
  // which quits.
  mixer(true);
  EXPECT_THAT(journal, ElementsAre("regular", "startStatusItem"));  // no "quit"
  EXPECT_FALSE(controller->window()->isVisible());
}

TEST_F(SetupWindowTest, RowsFollowTheSystemAudioStep) {
  coordinator->start();
  settle();
  LiveSetupView& view = *controller->view();
  // The row objects stay the same through redraws, so these references hold. Their buttons come
  // and go with the state, which is why they are fetched again for each click.
  LiveSetupRequirementRow& audio = *view.systemAudioRow();
  LiveSetupRequirementRow& ready = *view.readyRow();
  EXPECT_EQ(appkit::symbolName(*audio.icon()), "waveform.badge.mic");
  EXPECT_EQ(ready.icon()->objectName(), "statusItemGlyph");
  EXPECT_EQ(ready.opacity(), 0.55);
  EXPECT_EQ(ready.property("accessibilityValue").toString(), "<setup.state.next>");
  EXPECT_THAT(buttonTexts(audio), ElementsAre("<setup.system_audio.enable>"));

  QTest::mouseClick(audio.primaryButton(), Qt::LeftButton);
  settle();
  EXPECT_EQ(coordinator->systemAudioState(), Audio::requesting);
  // While the request is open there is nothing to press, so a second request cannot be started
  // from the row.
  EXPECT_TRUE(buttonTexts(audio).empty());
  EXPECT_EQ(audio.accessoryText()->text(), "<setup.system_audio.enabling>");

  // Answers the held request. The change becomes visible only after settle().
  permission(LiveSystemAudioPermissionResult::denied);
  settle();
  EXPECT_THAT(buttonTexts(audio), ElementsAre("<action.open_system_settings>", "<action.check_again>"));
  EXPECT_EQ(audio.accessoryText()->text(), "<setup.system_audio.denied>");
  QTest::mouseClick(audio.secondaryButton(), Qt::LeftButton);
  EXPECT_THAT(journal, ElementsAre("regular", "openSettings"));

  // "Check again", then a click on the stale settings button before the redraw: nothing.
  QAbstractButton* stale = audio.secondaryButton();
  // No settle() may come between this click and the next one: the state changes at once, but the
  // old button stays until the redraw. The click on it must then be refused by the state and not
  // by a missing button.
  QTest::mouseClick(audio.primaryButton(), Qt::LeftButton);
  EXPECT_EQ(coordinator->systemAudioState(), Audio::requesting);
  QTest::mouseClick(stale, Qt::LeftButton);
  EXPECT_THAT(journal, ElementsAre("regular", "openSettings"));

  // The "check again" click made a new request, and this answers that one. Both rows change with
  // it: the first is completed and the second is unlocked.
  permission(LiveSystemAudioPermissionResult::granted);
  settle();
  EXPECT_EQ(appkit::symbolName(*audio.icon()), "checkmark.circle.fill");
  EXPECT_EQ(audio.property("accessibilityValue").toString(), "<setup.state.completed>");
  EXPECT_EQ(audio.accessoryText()->text(), "<setup.system_audio.complete>");
  EXPECT_EQ(ready.opacity(), 1.0);
  EXPECT_THAT(buttonTexts(ready), ElementsAre("<setup.ready.open>"));
}

TEST_F(SetupWindowTest, PrivacySwitchRecordsTheChoiceAndRedrawsFromTheStore) {
  coordinator->start();
  settle();
  LiveSetupView& view = *controller->view();
  EXPECT_FALSE(view.privacySection()->isVisible());
  // The policy arrives only after the window is up, so the section has to appear in a window that
  // is already showing.
  analytics.answer(LiveAnalyticsPolicy::consentRequired);
  settle();
  ASSERT_TRUE(view.privacySection()->isVisible());
  appkit::SwitchButton& toggle = *view.privacySwitch();
  EXPECT_FALSE(toggle.isChecked());  // undecided

  const int renders = view.renderCount();
  QTest::mouseClick(&toggle, Qt::LeftButton);
  settle();
  EXPECT_EQ(analytics.choice(), LiveAnalyticsSharingChoice::allowed);
  EXPECT_TRUE(toggle.isChecked());
  // One click makes one redraw. More would mean that drawing the new state is itself taken for
  // another choice.
  EXPECT_EQ(view.renderCount(), renders + 1);
  QTest::mouseClick(&toggle, Qt::LeftButton);
  settle();
  EXPECT_EQ(analytics.choice(), LiveAnalyticsSharingChoice::declined);
  EXPECT_FALSE(toggle.isChecked());
  // Two clicks gave two records and no more, so redrawing the switch reported nothing.
  EXPECT_THAT(analytics.recorded, ElementsAre(true, false));

  // The switch shows the store's choice, not the click: a store that keeps "declined" wins.
  analytics.ignoresChoices = true;
  QTest::mouseClick(&toggle, Qt::LeftButton);
  settle();
  // The fake kept its old choice, so the switch has to end up off although the click asked for on.
  EXPECT_FALSE(toggle.isChecked());
}

// Without a tray host the status item cannot show the mixer: the last step says that a system
// tray is needed, the window stays, and "Try Again" opens Marlo Live once a tray host is there.
TEST_F(SetupWindowTest, WithoutATrayHostTheLastStepSaysASystemTrayIsNeeded) {
  const struct {
    LiveInterfaceLanguage language;
    const char* lives;   // where the ready step says Marlo Live lives
    const char* needed;  // in the failure: a system tray is needed
  } cases[] = {
      {LiveInterfaceLanguage::en, "system tray of your panel", "needs a system tray"},
      {LiveInterfaceLanguage::fr, "zone de notification de votre tableau de bord",
       "a besoin d’une zone de notification"},
      {LiveInterfaceLanguage::es, "bandeja del sistema de tu panel", "necesita una bandeja del sistema"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(rawValue(c.language));
    // Each language gets its own store, since a run ends with setup completed and would otherwise
    // affect the next one.
    auto flags = foundation::UserDefaults::inMemory();
    flags->set(kSetupSystemAudioDefaultsKey, true);
    // The mixer action captures this by reference, so setting it later changes the outcome without
    // rebuilding the coordinator.
    bool trayHost = false;
    std::vector<std::string> steps;
    // The permission and settings actions stay unset because the stored flag already completes the
    // audio step, so this flow does not come to them.
    LiveSetupActions actions;
    actions.startStatusItem = [&] {
      steps.push_back("startStatusItem");
      return true;  // an X11 icon waits for a tray host
    };
    actions.stopStatusItem = [&] { steps.push_back("stopStatusItem"); };
    // Answers within the call itself, unlike the fixture's held reply, so the coordinator also has
    // to cope with a result that arrives before showMixer returns.
    actions.showMixer = [&](auto done) { done(trayHost); };  // no host: the icon has no place
    actions.quitApplication = [&] { steps.push_back("quit"); };
    auto setup = std::make_shared<LiveSetupCoordinator>(std::make_shared<UserDefaultsLiveSetupPersistence>(*flags),
                                                        analytics, std::move(actions), telemetry, main);
    // Uses the application's own texts and not the keys, because the wording is what is checked.
    // The mode is the fixture's, so policy changes go to its journal and not into steps.
    auto window = std::make_shared<LiveSetupWindowController>(setup, mode, appStrings(c.language), logo);
    setup->setWindowPresenter(window);
    setup->start();
    settle();
    LiveSetupRequirementRow& ready = *window->view()->readyRow();
    EXPECT_THAT(ready.model().description, HasSubstr(c.lives));

    QTest::mouseClick(ready.primaryButton(), Qt::LeftButton);
    settle();
    // When the mixer cannot be shown, the status item that was just started is stopped again, so a
    // retry begins from the same point.
    EXPECT_THAT(steps, ElementsAre("startStatusItem", "stopStatusItem"));
    EXPECT_TRUE(window->window()->isVisible()) << "the window stays: nothing else reaches the application";
    EXPECT_TRUE(setup->isWindowPresented());
    ASSERT_NE(ready.accessoryText(), nullptr);
    EXPECT_THAT(ready.accessoryText()->text().toStdString(), HasSubstr(c.needed));
    ASSERT_NE(ready.primaryButton(), nullptr);
    EXPECT_EQ(ready.primaryButton()->text().toStdString(), appStrings(c.language).text(LiveStringKey::actionTryAgain));

    trayHost = true;  // a tray host has started
    // The button is fetched again because the failed state has put "Try Again" where the open
    // button was.
    QTest::mouseClick(ready.primaryButton(), Qt::LeftButton);
    settle();
    EXPECT_TRUE(setup->isSetupCompleted());
    EXPECT_FALSE(window->window()->isVisible());
    // The retry adds one more start and no stop, and the window goes away without being counted as
    // the user quitting.
    EXPECT_THAT(steps, ElementsAre("startStatusItem", "stopStatusItem", "startStatusItem"));  // no "quit"
  }
}

// The check plays nothing and mutes nothing, so another running Marlo Live does not make it fail:
// a denial advises only on the sound server, which the check does need.
TEST_F(SetupWindowTest, TheDenialAdvisesOnlyOnWhatTheCheckCanFind) {
  const struct {
    LiveInterfaceLanguage language;
    const char* otherCopy;
  } cases[] = {
      {LiveInterfaceLanguage::en, "other Marlo Live"},
      {LiveInterfaceLanguage::fr, "autre Marlo Live"},
      {LiveInterfaceLanguage::es, "otro Marlo Live"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(rawValue(c.language));
    LiveSetupViewState state;
    state.systemAudioState = Audio::denied;
    // Copied into a string of its own, since the model is a temporary that is gone after this
    // statement.
    const std::string denied = makeLiveSetupViewModel(state, appStrings(c.language)).systemAudio.accessory.text;
    EXPECT_THAT(denied, Not(HasSubstr(c.otherCopy)));
    // The names of the sound servers are the same in each language, so one check serves all three,
    // while the phrase for another copy is listed per language.
    EXPECT_THAT(denied, HasSubstr("PulseAudio"));
    EXPECT_THAT(denied, HasSubstr("PipeWire"));
  }
}

TEST_F(SetupWindowTest, TheLogoFallsBackToTheSymbol) {
  TestDir dir;
  // Begins with the PNG signature but holds no image, so looking only at the file's existence or
  // its first bytes would accept it. The picture has to be decoded before it is used.
  const auto corrupt = dir.write("MarloLive.png", "\x89PNG\r\n\x1a\n not an image");
  const struct {
    const char* name;
    std::optional<std::filesystem::path> path;
    // Empty means that the label carries no symbol name, as when the real picture was loaded.
    const char* symbol;
  } cases[] = {
      {"the bundle's logo", logo, ""},
      {"no resource", std::nullopt, "waveform.circle.fill"},
      {"missing file", dir.path() / "missing.png", "waveform.circle.fill"},
      {"corrupt file", corrupt, "waveform.circle.fill"},
  };
  for (const auto& c : cases) {
    // Built directly over the coordinator, without a window controller, because only the path of
    // the logo changes between cases.
    LiveSetupView view(*coordinator, keyStrings(), c.path);
    EXPECT_EQ(appkit::symbolName(*view.logo()), c.symbol) << c.name;
    // The size is the same for the picture and for the symbol, so a missing file does not shift
    // the layout.
    EXPECT_EQ(view.logo()->size(), QSize(72, 72)) << c.name;
  }
}

}  // namespace
}  // namespace marlo
