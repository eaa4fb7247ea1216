// What the popover and the setup window offer when the desktop cannot open a destination: no
// button that could only fail.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Views/LiveMenuModel.h"
#include "Views/Setup/LiveSetupViewModel.h"
#include "app_strings.h"

namespace marlo {
namespace {

using A = LiveOperationalRecoveryAction;

TEST(DesktopDestinations, ThePopoverOffersOnlyButtonsThatCanOpenSomething) {
  struct Case {
    LiveFailureCode code;
    LiveRecoveryDestinations destinations;
    std::vector<A> buttons;
  };
  // The first two rows differ only in the second flag: with it the sound settings button is
  // offered, without it the list is empty. The last row clears the first flag instead, and the
  // permission failure keeps only its retry button.
  const std::vector<Case> cases = {
      {LiveFailureCode::audioRoute, {true, true}, {A::openSoundSettings}},
      {LiveFailureCode::audioRoute, {true, false}, {}},
      {LiveFailureCode::audioRestoration, {true, false}, {}},
      {LiveFailureCode::permission, {false, true}, {A::retry}},
  };
  const LiveStrings strings = appStrings();
  for (const Case& c : cases) {
    LiveMenuInputs in;
    in.snapshot.failureCode = c.code;
    in.recoveryDestinations = c.destinations;
    const LiveMenuModel m = makeLiveMenuModel(in, strings);
    // The notice must exist even when it has no buttons; the test stops here otherwise, since the
    // lines below dereference it.
    ASSERT_TRUE(m.notice.has_value()) << rawValue(c.code);
    EXPECT_EQ(m.notice->text, strings.failure(c.code)) << "the failure is still told";
    std::vector<A> got;
    for (const auto& button : m.notice->buttons) got.push_back(button.first);
    // Whole lists are compared, so an unexpected extra button or a changed order fails as well as
    // a missing one.
    EXPECT_EQ(got, c.buttons) << rawValue(c.code) << " sound " << c.destinations.soundSettings;
  }
}

TEST(DesktopDestinations, SetupOffersNoSettingsButtonWithoutThePane) {
  const LiveStrings strings = appStrings();
  for (const bool canOpen : {true, false}) {
    LiveSetupViewState state;
    state.systemAudioState = LiveSetupSystemAudioState::denied;
    state.canOpenSystemAudioSettings = canOpen;
    const LiveSetupViewModel m = makeLiveSetupViewModel(state, strings);
    EXPECT_EQ(m.systemAudio.accessory.kind, LiveSetupAccessoryKind::denied);
    EXPECT_FALSE(m.systemAudio.accessory.primaryButton.empty()) << "checking again stays";
    // The secondary button must be there exactly when the pane can be opened: with `canOpen` true,
    // empty() has to be false, and the other way round. The state stays denied in both passes, so
    // only the flag can make the difference.
    EXPECT_EQ(m.systemAudio.accessory.secondaryButton.empty(), !canOpen);
  }
}

}  // namespace
}  // namespace marlo
