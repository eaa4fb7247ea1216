// Which recovery actions a failure offers, and what each does, against a recording target.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Models/LiveRecoveryActions.h"
#include "Support/LiveOperationalDestinations.h"

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

namespace marlo {
namespace {

using A = LiveOperationalRecoveryAction;

TEST(RecoveryActions, OfferedPerFailureCode) {
  struct Case {
    std::optional<LiveFailureCode> code;
    std::vector<A> actions;
  };
  // The order of the actions is part of the expectation: a permission failure offers the settings
  // before retry. A failure without a code is treated like an unknown one and offers only retry.
  const std::vector<Case> cases = {
      {LiveFailureCode::permission, {A::openSystemAudioSettings, A::retry}},
      {LiveFailureCode::audioRoute, {A::openSoundSettings}},
      {LiveFailureCode::audioRestoration, {A::openSoundSettings}},
      {LiveFailureCode::model, {A::downloadLatestVersion}},
      {LiveFailureCode::performanceIncompatible, {A::retry}},
      {LiveFailureCode::inference, {A::retry}},
      {LiveFailureCode::unknown, {A::retry}},
      {std::nullopt, {A::retry}},
  };
  for (const Case& c : cases) {
    // Called without destinations, which must offer the same actions as when the desktop can open
    // both settings panes. The copy into a vector gives the matcher a plain container.
    const auto got = recoveryActions(c.code);
    EXPECT_THAT(std::vector<A>(got.begin(), got.end()), ElementsAreArray(c.actions))
        << (c.code ? rawValue(*c.code) : "none");
  }
}

// A button whose destination the desktop cannot open is not offered: without sound settings the
// route and restoration failures offer nothing; without the privacy pane only "retry" is left.
TEST(RecoveryActions, OnlyDestinationsTheDesktopCanOpenAreOffered) {
  struct Case {
    std::optional<LiveFailureCode> code;
    LiveRecoveryDestinations destinations;
    std::vector<A> actions;
  };
  // The first flag is the privacy pane for system audio, the second the sound settings, so {true,
  // false} means that only sound is unavailable.
  const LiveRecoveryDestinations noSound{true, false}, noPrivacyPane{false, true}, neither{false, false};
  // Only the two settings actions depend on the destinations. The download and retry stay on offer
  // even when neither pane can be opened.
  const std::vector<Case> cases = {
      {LiveFailureCode::audioRoute, noSound, {}},
      {LiveFailureCode::audioRestoration, noSound, {}},
      {LiveFailureCode::audioRoute, noPrivacyPane, {A::openSoundSettings}},
      {LiveFailureCode::permission, noPrivacyPane, {A::retry}},
      {LiveFailureCode::permission, noSound, {A::openSystemAudioSettings, A::retry}},
      {LiveFailureCode::model, neither, {A::downloadLatestVersion}},
      {std::nullopt, neither, {A::retry}},
  };
  for (const Case& c : cases) {
    const auto got = recoveryActions(c.code, c.destinations);
    EXPECT_THAT(std::vector<A>(got.begin(), got.end()), ElementsAreArray(c.actions))
        << (c.code ? rawValue(*c.code) : "none") << " sound " << c.destinations.soundSettings << " privacy "
        << c.destinations.systemAudioSettings;
  }
}

// Writes each call with its arguments into one list, so a test can compare what was called, with
// which values and in which order.
class RecordingTarget final : public LiveRecoveryActionTarget {
 public:
  bool setupIncomplete = false;
  // Starts as true so that an action clearing the flag can be told from one that leaves it alone.
  bool waiting = true;
  std::vector<std::string> calls;

  bool isLiveSetupIncomplete() const override { return setupIncomplete; }
  void presentLiveSetup() override { calls.push_back("presentLiveSetup"); }
  // Both keeps the value and logs the call: the flag shows the final state, the log where the
  // change fell among the other calls.
  void setWaitingForSettingsReturn(bool value) override {
    waiting = value;
    calls.push_back(std::string("waiting=") + (value ? "true" : "false"));
  }
  void requestRetry(const std::string& message, const std::string& operation) override {
    calls.push_back("requestRetry " + message + " / " + operation);
  }
  void openSystemAudioSettings(bool allowsAutomaticRetry) override {
    calls.push_back(std::string("openSystemAudioSettings ") + (allowsAutomaticRetry ? "true" : "false"));
  }
  void openExternalURL(const std::string& url, const std::string& operation) override {
    calls.push_back("open " + url + " " + operation);
  }
};

TEST(RecoveryActions, WhatEachActionDoes) {
  // Taken from the shared destinations instead of being written out, so the expected call matches
  // whatever address is in use; only its ending is pinned further down.
  const std::string download = LiveOperationalDestinations::shared().latestDownload();
  struct Case {
    A action;
    bool setupIncomplete;
    std::vector<std::string> calls;
    bool waitingAfter;
  };
  // With setup incomplete, retry and the system audio settings lead to the setup screen instead,
  // and the waiting flag is not touched. Sound settings open either way. A real retry clears the
  // flag first and then makes the request, so the order of the two calls is checked too.
  const std::vector<Case> cases = {
      {A::retry, false, {"waiting=false", "requestRetry Live retry requested / retry-live"}, false},
      {A::retry, true, {"presentLiveSetup"}, true},
      {A::openSystemAudioSettings, false, {"openSystemAudioSettings true"}, true},
      {A::openSystemAudioSettings, true, {"presentLiveSetup"}, true},
      {A::openSoundSettings, false,
       {"open x-apple.systempreferences:com.apple.Sound-Settings.extension open-sound-settings"}, true},
      {A::openSoundSettings, true,
       {"open x-apple.systempreferences:com.apple.Sound-Settings.extension open-sound-settings"}, true},
      {A::downloadLatestVersion, false, {"open " + download + " open-latest-download"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(caseName(c.action)) + (c.setupIncomplete ? " setup incomplete" : ""));
    // A new target for each row, so the log and the waiting flag start afresh.
    RecordingTarget target;
    target.setupIncomplete = c.setupIncomplete;
    performRecoveryAction(c.action, target);
    EXPECT_EQ(target.calls, c.calls);
    EXPECT_EQ(target.waiting, c.waitingAfter) << "the waiting flag keeps its value unless retrying";
  }
  EXPECT_THAT(download, ::testing::EndsWith("/live/download"));
  // The constant is a C string, so EXPECT_STREQ is needed to compare the characters and not the
  // pointers.
  EXPECT_STREQ(LiveOperationalDestinations::systemAudioSettings,
               "x-apple.systempreferences:com.apple.settings.PrivacySecurity.extension?Privacy_ScreenCapture");
}

}  // namespace
}  // namespace marlo
