// The popover bound to the real store (over the store's fakes) on the offscreen platform: the
// binding maps each control to the store's action, and the store's changes reach the view.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>

#include "App/LiveStatusItemContent.h"
#include "StoreFixture.h"
#include "Views/LiveMixerRows.h"
#include "appkit/gain_slider.h"
#include "appkit/switch_button.h"

namespace marlo {
namespace {

using namespace std::chrono_literals;

class LiveStatusItemContentTest : public testing_support::StoreFixture {
 protected:
  // Language and locale are fixed, so the texts do not depend on the settings of the machine
  // running the tests.
  static LiveStrings strings() {
    const auto resources = foundation::Bundle::open(MARLO_LIVE_RESOURCES_DIR);
    EXPECT_TRUE(resources);
    return LiveStrings::forLanguage(*resources, LiveInterfaceLanguage::en, LiveFormattingLocale::named("en_US"));
  }
  // The store has to exist first, because the content is bound to it. The content itself is built
  // through onMain, as are the clicks and value changes in the tests.
  void makeContent() {
    makeStore();
    LiveDeveloperFlag flag{&flagOwner, foundation::Binding<bool>::field(flagOwner, developerVisible)};
    onMain([&] { content = makeLiveStatusItemContent(*store, *opener, flag, strings()); });
  }
  // The content is released before any member or the base fixture goes, while the QApplication and
  // the store it is bound to are still alive.
  ~LiveStatusItemContentTest() override { content.reset(); }

  // QApplication keeps references to argc and argv for its whole life, so they are members
  // declared ahead of it and not locals. The argument list ends with a null pointer, as in main().
  int argc_ = 1;
  char name_[5] = "test";
  char* argv_[2] = {name_, nullptr};
  QApplication app_{argc_, argv_};
  foundation::Observable flagOwner{main};
  bool developerVisible = false;
  std::unique_ptr<LiveStatusItemContent> content;
};

TEST_F(LiveStatusItemContentTest, ControlsReachTheStore) {
  makeContent();
  LiveMenuView& view = content->view();
  EXPECT_EQ(content->width(), kLiveMenuWidth);

  // A slider position of 250 must arrive as a gain of 0.25, both in the mixer state and in the
  // desired state.
  onMain([&] { view.row(MixerControl::master())->slider()->setValue(250); });
  EXPECT_FLOAT_EQ(store->mixerState().master.gain, 0.25f);
  EXPECT_FLOAT_EQ(store->desiredState().masterGain, 0.25f);
  onMain([&] { QTest::mouseClick(view.liveSwitch(), Qt::LeftButton); });
  EXPECT_TRUE(store->desiredState().enabled);
  // The test stops here if nothing was applied, since back() on an empty list is undefined.
  ASSERT_FALSE(engine->applied.empty());
  EXPECT_TRUE(engine->applied.back().state.enabled);
  EXPECT_TRUE(view.liveSwitch()->isChecked());
}

TEST_F(LiveStatusItemContentTest, RecoveryActionsUseTheStoreAndTheOpener) {
  makeContent();
  LiveMenuView& view = content->view();
  // Publishing the failure is what makes the recovery button appear; the pointer is checked before
  // it is clicked.
  publish(testing_support::failure(LiveFailureCode::audioRoute));
  ASSERT_NE(view.recoveryButton(LiveOperationalRecoveryAction::openSoundSettings), nullptr);
  onMain([&] { QTest::mouseClick(view.recoveryButton(LiveOperationalRecoveryAction::openSoundSettings), Qt::LeftButton); });
  ASSERT_EQ(opener->requests.size(), 1u);
  EXPECT_EQ(opener->requests[0].url, "x-apple.systempreferences:com.apple.Sound-Settings.extension");
  EXPECT_EQ(opener->requests[0].operation, "open-sound-settings");

  // The store is first put into the state of waiting for a return from the settings, so that the
  // check below shows the retry clearing it.
  onMain([&] { store->setSystemAudioPermissionRecovery({true}); });
  onMain([&] { view.perform(LiveOperationalRecoveryAction::retry); });
  EXPECT_FALSE(store->systemAudioPermissionRecovery().isWaitingForSettingsReturn);
  EXPECT_TRUE(store->desiredState().enabled) << "the retry turned Live on";
}

TEST(LiveVersionText, FromTheBundle) {
  const auto resources = foundation::Bundle::open(MARLO_LIVE_RESOURCES_DIR);
  ASSERT_TRUE(resources);
  // A missing version gives no value at all, which a caller can tell apart from an empty text.
  EXPECT_EQ(liveVersionText(*resources), std::nullopt) << "the resources folder has no information dictionary";
}

}  // namespace
}  // namespace marlo
