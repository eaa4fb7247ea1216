#include <filesystem>
#include <memory>

#include "Setup/LiveSetupCoordinator.h"
#include "Support/LiveTelemetryReporting.h"
#include "Views/Setup/LiveSetupView.h"
#include "gallery.h"

namespace gallery {

namespace {

using namespace marlo;

// The two flags, held in memory.
class Flags final : public LiveSetupPersisting {
 public:
  bool setupCompleted = false;
  bool systemAudioCompleted = false;
  bool isSetupCompleted() const override { return setupCompleted; }
  void setSetupCompleted(bool completed) override { setupCompleted = completed; }
  bool isSystemAudioCompleted() const override { return systemAudioCompleted; }
  void setSystemAudioCompleted(bool completed) override { systemAudioCompleted = completed; }
};

// A consent store with a fixed policy and the user's choice.
class Consent final : public LiveSetupAnalyticsControlling {
 public:
  std::optional<LiveAnalyticsPolicy> policy;
  LiveAnalyticsSharingChoice chosen = LiveAnalyticsSharingChoice::undecided;
  LiveAnalyticsSharingChoice choice() const override { return chosen; }
  // Answers before returning, with an empty optional when the page has no policy.
  void resolvePolicy(PolicyCompletion done) override { done(policy); }
  void setSharingEnabled(bool enabled) override {
    chosen = enabled ? LiveAnalyticsSharingChoice::allowed : LiveAnalyticsSharingChoice::declined;
  }
  // The observer is told once and not kept, which is enough because the policy is set in
  // makeShot() before the coordinator exists and does not change afterwards.
  void observePolicy(std::function<void(LiveAnalyticsPolicy)> observer) override {
    if (policy) observer(*policy);
  }
};

// How the application's actions answer in a page.
struct Answers {
  std::optional<LiveSystemAudioPermissionResult> permission;  // none: the request never ends
  bool statusItemStarts = true;
};

// Declaration order matters: the view goes first on destruction, then the coordinator, and only
// then the telemetry, consent and flags they were built on.
struct SetupShot {
  std::shared_ptr<Flags> flags = std::make_shared<Flags>();
  Consent consent;
  NullLiveTelemetry telemetry;
  std::unique_ptr<LiveSetupCoordinator> coordinator;
  std::unique_ptr<LiveSetupView> view;
};

std::shared_ptr<SetupShot> makeShot(Context& context, Answers answers, bool systemAudioCompleted = false,
                                    std::optional<LiveAnalyticsPolicy> policy = std::nullopt) {
  auto shot = std::make_shared<SetupShot>();
  // Flags and policy are filled in before the coordinator is constructed, so it finds them even if
  // it reads them at once.
  shot->flags->systemAudioCompleted = systemAudioCompleted;
  shot->consent.policy = policy;
  LiveSetupActions actions;
  // The answers are captured by value because the actions outlive this call. With no permission
  // set, the completion is dropped and the request stays pending, which is how the requesting page
  // holds its state.
  actions.requestSystemAudio = [answers](auto done) {
    if (answers.permission) done(*answers.permission);
  };
  actions.openSystemAudioSettings = [] {};
  actions.startStatusItem = [answers] { return answers.statusItemStarts; };
  actions.stopStatusItem = [] {};
  actions.showMixer = [](auto done) { done(true); };
  actions.quitApplication = [] {};
  shot->coordinator = std::make_unique<LiveSetupCoordinator>(shot->flags, shot->consent, std::move(actions),
                                                             shot->telemetry, context.main);
  return shot;
}

// Separate from makeShot() so that a page can move the coordinator to its step before the view is
// first built.
Shot view(Context& context, const std::shared_ptr<SetupShot>& shot) {
  const auto logo = std::filesystem::path(MARLO_LIVE_RESOURCES_DIR) / "MarloLive.png";
  shot->view = std::make_unique<LiveSetupView>(*shot->coordinator, context.strings, logo);
  return Shot{shot, shot->view.get()};
}

}  // namespace

std::vector<Page> setupPages() {
  const std::vector<std::string> always = {"logo", "title", "subtitle", "systemAudioRow", "readyRow"};
  const auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> out = always;
    out.insert(out.end(), more.begin(), more.end());
    return out;
  };
  // Pages without a policy expect no privacy part; only the consent page passes one and expects
  // the switch.
  return {
      {"setup_ready.png", kLiveSetupViewWidth, with({"primaryButton"}), {"privacy", "progress", "secondaryButton"},
       [](Context& c) { return view(c, makeShot(c, {})); }},
      {"setup_requesting.png", kLiveSetupViewWidth, with({"progress"}), {"privacy", "secondaryButton"},
       [](Context& c) {
         auto shot = makeShot(c, {});
         shot->coordinator->enableSystemAudio();
         return view(c, shot);
       }},
      {"setup_denied.png", kLiveSetupViewWidth, with({"secondaryButton", "primaryButton"}), {"privacy", "progress"},
       [](Context& c) {
         // The denial is delivered inside the request itself, so no wait is needed before the view
         // is made.
         auto shot = makeShot(c, {LiveSystemAudioPermissionResult::denied});
         shot->coordinator->enableSystemAudio();
         return view(c, shot);
       }},
      {"setup_completed.png", kLiveSetupViewWidth, with({"accessorySymbol", "primaryButton"}),
       {"privacy", "progress", "secondaryButton"},
       [](Context& c) { return view(c, makeShot(c, {}, true)); }},
      {"setup_failed.png", kLiveSetupViewWidth, with({"accessorySymbol", "primaryButton"}), {"privacy", "progress"},
       [](Context& c) {
         // System audio counts as completed, so the only thing that goes wrong is the status item,
         // which reports that it did not start when openMarloLive() asks for it.
         auto shot = makeShot(c, {std::nullopt, false}, true);
         shot->coordinator->openMarloLive();
         return view(c, shot);
       }},
      {"setup_consent.png", kLiveSetupViewWidth, with({"privacy", "privacySwitch", "primaryButton"}), {"progress"},
       [](Context& c) { return view(c, makeShot(c, {}, false, LiveAnalyticsPolicy::consentRequired)); }},
  };
}

}  // namespace gallery
