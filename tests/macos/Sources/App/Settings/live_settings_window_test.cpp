// The settings window on the offscreen platform: presenting it (minimized, closed, missing), its
// frame, and the settings view over the real Live control store, whose choices outlive it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QWheelEvent>

#include "../../../../platform/foundation/test_dir.h"
#include "../../Views/KeyStrings.h"
#include "../../Views/RecordingWorkspaceOpener.h"
#include "App/Settings/LiveSettingsPresenter.h"
#include "StoreFixture.h"
#include "Models/LiveChunkPreferencesRepository.h"
#include "Views/Settings/LiveSettingsView.h"
#include "appkit/screen_fitted_window.h"

namespace marlo {
namespace {

using testing::ElementsAre;

class SettingsWindowTest : public testing_support::StoreFixture {
 protected:
  int argc_ = 1;
  char name_[5] = "test";
  char* argv_[2] = {name_, nullptr};
  QApplication app_{argc_, argv_};
  RecordingWorkspaceOpener opener_;
};

TEST_F(SettingsWindowTest, PresentingBringsTheSameWindowBack) {
  auto content = std::make_unique<QWidget>();
  content->setFixedSize(400, 300);
  auto window = makeLiveSettingsWindow(std::move(content), keyStrings());
  EXPECT_EQ(window->size(), QSize(400, 300)) << "the content's size";
  EXPECT_EQ(window->windowTitle(), "<menu.settings>");
  EXPECT_TRUE(window->windowFlags() & Qt::WindowCloseButtonHint);
  EXPECT_FALSE(window->windowFlags() & (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint));
  EXPECT_FALSE(window->testAttribute(Qt::WA_DeleteOnClose));
  EXPECT_FALSE(window->isVisible());

  std::vector<std::string> activations;
  auto surface = std::make_shared<AppKitLiveSettingsWindowSurface>(window.get());
  LiveSettingsPresenter presenter(surface, [&] { activations.push_back(window->isVisible() ? "activate(shown)" : "activate"); });
  presenter.present();
  EXPECT_THAT(activations, ElementsAre("activate"));
  EXPECT_TRUE(window->isVisible());

  window->move(window->pos() + QPoint(30, 40));
  const QPoint placed = window->pos();
  window->close();  // hidden, not destroyed
  EXPECT_FALSE(window->isVisible());
  EXPECT_TRUE(surface->present());
  EXPECT_EQ(window->pos(), placed);

  window->showMinimized();
  ASSERT_TRUE(window->isMinimized());
  EXPECT_TRUE(surface->present());
  EXPECT_FALSE(window->isMinimized());
  EXPECT_TRUE(window->isVisible());

  window.reset();
  EXPECT_FALSE(surface->present());
  EXPECT_FALSE(AppKitLiveSettingsWindowSurface(nullptr).present());
}

TEST_F(SettingsWindowTest, UncheckingVocalsSurvivesANewStoreOverTheSameFile) {
  TestDir dir;
  const auto file = dir.path() / "defaults.json";
  defaults = foundation::UserDefaults::atPath(file);
  makeStore();
  {
    LiveMenuStoreSettings settings(*store);
    LiveSettingsView view(settings, {}, opener_, keyStrings());
    QCheckBox* vocals = view.checkbox(MixerControl::stem(LiveStem::vocals));
    ASSERT_NE(vocals, nullptr);
    ASSERT_TRUE(vocals->isChecked());
    QTest::mouseClick(vocals, Qt::LeftButton);
    main.runPending();
    EXPECT_FALSE(vocals->isChecked());
    EXPECT_FALSE(store->mixerControlVisibility().visibleControls.count(MixerControl::stem(LiveStem::vocals)));
  }
  onMain([&] { store.reset(); });

  defaults = foundation::UserDefaults::atPath(file);  // read afresh from the file
  makeStore();
  LiveMenuStoreSettings settings(*store);
  LiveSettingsView view(settings, {}, opener_, keyStrings());
  EXPECT_FALSE(view.checkbox(MixerControl::stem(LiveStem::vocals))->isChecked());
  EXPECT_TRUE(view.checkbox(MixerControl::stem(LiveStem::drums))->isChecked());
}

TEST_F(SettingsWindowTest, TheStoresCollectionSwitchIsWhatTheCheckboxShows) {
  collecting = true;
  makeStore();
  LiveMenuStoreSettings settings(*store);
  LiveSettingsView view(settings, {}, opener_, keyStrings());
  EXPECT_TRUE(view.analyticsCheckbox()->isChecked());
}

// One notch of the wheel, down, with the pointer at the middle of `widget`.
void turnWheelOver(QWidget& widget) {
  const QPointF at = QRectF(widget.rect()).center();
  QWheelEvent wheel(at, widget.mapToGlobal(at), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                    Qt::NoScrollPhase, false);
  QApplication::sendEvent(&widget, &wheel);
  QApplication::processEvents();
}

// A window too short for the form (a 1920×1080 screen at scale 2 leaves about 960×500): the wheel
// over the chunk-length picker scrolls the window and keeps the choice; once the picker has the
// keyboard focus, the wheel is the picker's.
TEST_F(SettingsWindowTest, TheWheelOverThePickerScrollsTheWindowUnlessThePickerHasTheFocus) {
  makeStore();
  LiveMenuStoreSettings settings(*store);
  auto owned = std::make_unique<LiveSettingsView>(settings, LiveSettingsFooter{}, opener_, keyStrings());
  LiveSettingsView& view = *owned;
  auto window = makeLiveSettingsWindow(std::move(owned), keyStrings());
  auto& fitted = dynamic_cast<appkit::ScreenFittedWindow&>(*window);
  fitted.fitToArea(QRect(0, 0, 960, 400));
  window->show();
  window->activateWindow();
  QApplication::processEvents();
  QScrollBar& bar = *fitted.scrollArea()->verticalScrollBar();
  ASSERT_GT(bar.maximum(), 0) << "the form scrolls";
  QComboBox& picker = *view.chunkPicker();
  ASSERT_EQ(picker.currentIndex(), 0) << "Automatic";
  EXPECT_NE(picker.focusPolicy(), Qt::WheelFocus) << "the wheel gives no focus";

  // The window's activation may hand the picker the focus (the first stop of its chain): that is
  // not the user's choice, and the wheel still scrolls.
  turnWheelOver(picker);
  main.runPending();
  EXPECT_GT(bar.value(), 0) << "the window scrolled";
  EXPECT_EQ(picker.currentIndex(), 0);
  EXPECT_EQ(defaults->string(kChunkSelectionDefaultsKey), std::nullopt) << "nothing saved";
  EXPECT_EQ(store->chunkSelection(), LiveChunkSelection::automatic());

  view.checkboxes().front()->setFocus(Qt::TabFocusReason);
  picker.setFocus(Qt::TabFocusReason);
  ASSERT_TRUE(picker.hasFocus());
  const int scrolled = bar.value();
  turnWheelOver(picker);
  main.runPending();
  EXPECT_EQ(picker.currentIndex(), 1) << "the picker took the turn";
  EXPECT_EQ(bar.value(), scrolled);
  EXPECT_NE(store->chunkSelection(), LiveChunkSelection::automatic());
  EXPECT_TRUE(defaults->string(kChunkSelectionDefaultsKey).has_value());
}

// The user Tabs to the chunk-length picker and back (nothing changed), closes the window and
// opens it again from the menu: the window gives the picker its focus back, which is not the
// user's choice in this showing, so the wheel over the picker scrolls the page and the choice
// stays "Automatic", on screen and in the settings file. Tab in this showing makes it the user's
// again.
TEST_F(SettingsWindowTest, TheFocusAWindowGivesBackWhenItOpensAgainLeavesTheWheelToThePage) {
  makeStore();
  LiveMenuStoreSettings settings(*store);
  auto owned = std::make_unique<LiveSettingsView>(settings, LiveSettingsFooter{}, opener_, keyStrings());
  LiveSettingsView& view = *owned;
  auto window = makeLiveSettingsWindow(std::move(owned), keyStrings());
  auto& fitted = dynamic_cast<appkit::ScreenFittedWindow&>(*window);
  AppKitLiveSettingsWindowSurface surface(window.get());
  ASSERT_TRUE(surface.present());
  fitted.fitToArea(QRect(0, 0, 1024, 400));  // short enough for the form to scroll
  QApplication::processEvents();
  QScrollBar& bar = *fitted.scrollArea()->verticalScrollBar();
  ASSERT_GT(bar.maximum(), 0) << "the form scrolls";
  QComboBox& picker = *view.chunkPicker();
  const auto press = [](Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    QTest::keyClick(QApplication::focusWidget(), key, modifiers);
  };
  for (int presses = 0; !picker.hasFocus() && presses < 20; ++presses) press(Qt::Key_Tab);
  ASSERT_TRUE(picker.hasFocus()) << "Tab reaches the picker";
  press(Qt::Key_Tab);
  press(Qt::Key_Tab, Qt::ShiftModifier);
  ASSERT_TRUE(picker.hasFocus());
  window->close();
  ASSERT_TRUE(surface.present());
  fitted.fitToArea(QRect(0, 0, 1024, 400));
  QApplication::processEvents();
  ASSERT_TRUE(picker.hasFocus()) << "the window gave the picker its focus back";
  bar.setValue(0);

  turnWheelOver(picker);
  main.runPending();
  EXPECT_GT(bar.value(), 0) << "the page scrolled";
  EXPECT_EQ(picker.currentIndex(), 0) << "Automatic";
  EXPECT_EQ(defaults->string(kChunkSelectionDefaultsKey), std::nullopt) << "nothing saved";
  EXPECT_EQ(store->chunkSelection(), LiveChunkSelection::automatic());

  press(Qt::Key_Tab);
  press(Qt::Key_Tab, Qt::ShiftModifier);
  ASSERT_TRUE(picker.hasFocus());
  turnWheelOver(picker);
  main.runPending();
  EXPECT_EQ(picker.currentIndex(), 1) << "the user's focus in this showing: the picker took the turn";
}

}  // namespace
}  // namespace marlo
