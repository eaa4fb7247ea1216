// The settings view on the offscreen platform over the preview store: what it shows per state,
// and which store call each control makes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include "../KeyStrings.h"
#include "../RecordingWorkspaceOpener.h"
#include "Views/Settings/LiveSettingsPreviewStore.h"
#include "Views/Settings/LiveSettingsView.h"
#include "dispatch/manual_executor.h"

namespace marlo {
namespace {

using testing::ElementsAre;

// Keeps what a label said when its window was first painted.
class FirstPaintProbe final : public QObject {
 public:
  // Holds the label by reference, so the label has to live for as long as the probe can still
  // receive events.
  explicit FirstPaintProbe(QLabel& label) : label_(label) {}
  std::optional<QString> textAtFirstPaint;

 protected:
  // Qt calls a filter before the watched object handles the event, so this reads the text that is
  // about to be painted. Once the optional is set, later paints leave it alone. Returning false
  // lets the event go on to the window, which then paints as usual.
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Paint && !textAtFirstPaint) textAtFirstPaint = label_.text();
    return false;
  }

 private:
  QLabel& label_;
};

// Each test gets its own application, executor, store and opener. Changes go into the store and
// reach the view when the executor runs; clicks go the other way and show up in store.calls or
// opener.opened.
class SettingsViewTest : public testing::Test {
 protected:
  // Passing nullopt gives a footer without a version. The views a test makes share the fixture's
  // store and opener, so state and recorded addresses carry over from one view to the next.
  std::unique_ptr<LiveSettingsView> makeView(std::optional<std::string> version = "Marlo Live 1.4.2") {
    return std::make_unique<LiveSettingsView>(
        store, LiveSettingsFooter{version, "https://marlo.example/en/terms", "https://marlo.example/en/privacy"},
        opener, keyStrings());
  }
  // Changes a copy of the current values, so fields the caller does not touch keep what earlier
  // steps set. Running the executor afterwards lets the view catch up before the next check.
  void publish(const std::function<void(LiveSettingsViewState&)>& change) {
    auto next = store.values();
    change(next);
    store.publish(next);
    main.runPending();
  }
  // Reads the widgets themselves and not the model, in the same form as the view model test, so
  // the lists in both tests can be compared.
  static std::vector<std::string> texts(const LiveSettingsView& view) {
    std::vector<std::string> out;
    for (QCheckBox* box : view.checkboxes()) out.push_back(box->text().toStdString() + (box->isChecked() ? " [x]" : " [ ]"));
    return out;
  }

  // QApplication keeps references to argc and argv, so they are members declared before it and
  // outlive it. The name needs five chars for "test" and its terminator, and argv ends with a null
  // pointer.
  int argc_ = 1;
  char name_[5] = "test";
  char* argv_[2] = {name_, nullptr};
  QApplication app_{argc_, argv_};
  // Declared before the store, which takes a reference to it when it is constructed.
  dispatch::ManualExecutor main;
  LiveSettingsPreviewStore store{main};
  RecordingWorkspaceOpener opener;
};

TEST_F(SettingsViewTest, CheckboxesFollowTheSeparationType) {
  auto view = makeView();
  EXPECT_THAT(texts(*view), ElementsAre("<mixer.master> [x]", "<mixer.vocals> [x]", "<mixer.drums> [x]",
                                        "<mixer.bass> [x]", "<mixer.other> [x]"));
  publish([](auto& s) { s.separationType = LiveSeparationType::karaoke; });
  EXPECT_THAT(texts(*view), ElementsAre("<mixer.master> [x]", "<mixer.vocals> [x]", "<mixer.instrumental> [x]"));

  // The click unticks vocals: the store records one call with false, and the list below shows the
  // box unticked while its neighbours stay as they were.
  QTest::mouseClick(view->checkbox(MixerControl::stem(LiveStem::vocals)), Qt::LeftButton);
  main.runPending();
  EXPECT_THAT(store.calls, ElementsAre("setMixerControlVisible(false,vocals)"));
  EXPECT_THAT(texts(*view), ElementsAre("<mixer.master> [x]", "<mixer.vocals> [ ]", "<mixer.instrumental> [x]"));
  publish([](auto& s) { s.separationType = LiveSeparationType::fourStems; });
  EXPECT_EQ(view->checkboxes().size(), 5u);
  EXPECT_FALSE(view->checkbox(MixerControl::stem(LiveStem::vocals))->isChecked());  // each keeps its own
  EXPECT_EQ(store.calls.size(), 1u);  // redrawing reported nothing back
}

TEST_F(SettingsViewTest, EightChunkOptionsAndTheirChoice) {
  // Replaces the preview store's own values with defaults before the view exists, so the picker is
  // expected to open on its first entry.
  store.publish({});
  auto view = makeView();
  QComboBox* picker = view->chunkPicker();
  ASSERT_EQ(picker->count(), 8);
  EXPECT_EQ(picker->itemText(0), "<settings.performance.automatic>");
  EXPECT_EQ(picker->itemText(7), "<settings.performance.chunk_option 3.0 s>");
  EXPECT_EQ(picker->currentIndex(), 0);
  picker->activated(3);  // as a choice in the popup does
  main.runPending();
  EXPECT_THAT(store.calls, ElementsAre("setChunkSelection(manual:chunk16X)"));
  // Emitting activated() does not move a combo box's index by itself, so index 3 shows that the
  // choice went to the store and came back in a redraw.
  EXPECT_EQ(picker->currentIndex(), 3);
  // A redraw must not append the options a second time.
  EXPECT_EQ(picker->count(), 8);
}

TEST_F(SettingsViewTest, ResetButtonAndNote) {
  auto view = makeView();
  // isVisible() is false for any child of a hidden window, so without this call the check that the
  // note is hidden would pass for the wrong reason.
  view->show();
  EXPECT_FALSE(view->resetButton()->isEnabled());
  EXPECT_FALSE(view->resetNote()->isVisible());
  publish([](auto& s) { s.chunkPreferenceSummary.hasLearning = true; });
  ASSERT_TRUE(view->resetButton()->isEnabled());
  QTest::mouseClick(view->resetButton(), Qt::LeftButton);
  // Contains and not ElementsAre, because showing the view has already recorded a refresh of the
  // summary.
  EXPECT_THAT(store.calls, testing::Contains("resetChunkLearning"));
  publish([](auto& s) { s.didResetChunkLearningWhileLive = true; });
  EXPECT_TRUE(view->resetNote()->isVisible());
  EXPECT_EQ(view->resetNote()->text(), "<settings.performance.reset_active_note>");
  publish([](auto& s) { s.didResetChunkLearningWhileLive = false; });
  EXPECT_FALSE(view->resetNote()->isVisible());
}

TEST_F(SettingsViewTest, ShowingRefreshesTheNextStartLineBeforeTheFirstPaint) {
  auto view = makeView();
  EXPECT_EQ(view->nextStartValue()->text().toStdString(),
            "<settings.performance.chunk_option 92 ms> \u00B7 <settings.performance.source.default>");
  // This summary is only put in place for the store to hand out on a refresh. Nothing publishes it
  // here, so the view must ask for it on its own when it is shown.
  store.refreshedSummary = LiveChunkPreferenceSummary{{}, LiveChunkMode::chunk4X, LiveChunkStartSource::learned, true};
  FirstPaintProbe probe(*view->nextStartValue());
  // Installed before show() so that the first paint cannot be missed.
  view->installEventFilter(&probe);
  view->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
  QApplication::processEvents();
  ASSERT_TRUE(probe.textAtFirstPaint);
  // If the refresh came only after the first paint, the probe would have kept the earlier 92 ms
  // text.
  EXPECT_EQ(probe.textAtFirstPaint->toStdString(),
            "<settings.performance.chunk_option 750 ms> \u00B7 <settings.performance.source.learned>");
  EXPECT_THAT(store.calls, ElementsAre("refreshChunkPreferenceSummary"));
  // The refreshed summary also says that there is something learned, so the same refresh has to
  // enable the button.
  EXPECT_TRUE(view->resetButton()->isEnabled());
}

TEST_F(SettingsViewTest, AnalyticsCheckboxShowsCollection) {
  auto view = makeView();
  EXPECT_FALSE(view->analyticsCheckbox()->isChecked());
  publish([](auto& s) { s.isCollectionEnabled = true; });  // the remote policy, say
  EXPECT_TRUE(view->analyticsCheckbox()->isChecked());
  // Ticking the box from published state must not count as a choice by the user, or a policy
  // change would be written back as consent.
  EXPECT_TRUE(store.calls.empty());
  // The box is ticked at this point, so the click asks for false.
  QTest::mouseClick(view->analyticsCheckbox(), Qt::LeftButton);
  EXPECT_THAT(store.calls, ElementsAre("setAnalyticsSharingEnabled(false)"));
}

TEST_F(SettingsViewTest, FooterVersionAndLinks) {
  for (const auto& version : {std::optional<std::string>("Marlo Live 1.4.2"), std::optional<std::string>()}) {
    auto view = makeView(version);
    view->show();
    // Without a version the label is hidden, while both links below stay visible.
    EXPECT_EQ(view->versionLabel()->isVisible(), version.has_value());
    if (version) {
      EXPECT_EQ(view->versionLabel()->text().toStdString(), *version);
    }
    EXPECT_TRUE(view->termsLink()->isVisible());
    EXPECT_TRUE(view->privacyLink()->isVisible());
    // With this property on, QLabel would open the address itself and the opener would never be
    // asked.
    EXPECT_FALSE(view->termsLink()->openExternalLinks());
    EXPECT_TRUE(view->termsLink()->text().contains("href=\"https://marlo.example/en/terms\""));
    // The label's text is markup, so the angle brackets of the key have to be escaped or they
    // would be read as a tag.
    EXPECT_TRUE(view->privacyLink()->text().contains("&lt;menu.privacy&gt;"));
  }
  auto view = makeView();
  // Emits the signal that a click on the link would cause; the address must then reach the opener
  // unchanged and in order.
  emit view->termsLink()->linkActivated(QStringLiteral("https://marlo.example/en/terms"));
  emit view->privacyLink()->linkActivated(QStringLiteral("https://marlo.example/en/privacy"));
  EXPECT_THAT(opener.opened, ElementsAre("https://marlo.example/en/terms", "https://marlo.example/en/privacy"));
}

TEST_F(SettingsViewTest, TheViewIsFourHundredWide) {
  auto view = makeView();
  // Takes the size from the view's own layout, without showing it, so the width is the one the
  // view asks for.
  view->adjustSize();
  EXPECT_EQ(view->width(), kLiveSettingsViewWidth);
}

}  // namespace
}  // namespace marlo
