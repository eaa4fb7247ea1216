/*
 * Puts thread and state checks in front of one analytics back end. Start, capture, stop, discard
 * and flush each pass onMain() first; two flags then tell whether a back end was ever accepted and
 * whether it collects now. start() builds or resumes the back end and then offers the launch
 * event, while stop() keeps the client for the next start. Until a start succeeds a no-op client
 * stands in, so client_ is used without a null test.
 */
#include "Analytics/LiveAnalytics.h"

#include <algorithm>
#include <cassert>

#include "foundation/process_info.h"

namespace marlo {
namespace {

LiveAnalytics* sharedInstance = nullptr;  // set once by installShared(), on the main thread

}  // namespace

// log_ takes the sink from inputs_, not from the moved-from parameter, so inputs_ must stay
// declared before log_ in the class.
LiveAnalytics::LiveAnalytics(dispatch::Executor& mainExecutor, Inputs inputs)
    : main_(&mainExecutor),
      inputs_(std::move(inputs)),
      log_(foundation::kSubsystem, "analytics", inputs_.logSink),
      client_(std::make_unique<NoOpLiveAnalyticsClient>()) {}

LiveAnalytics::LiveAnalytics()
    : main_(nullptr), log_(foundation::kSubsystem, "analytics"), client_(std::make_unique<NoOpLiveAnalyticsClient>()) {}

LiveAnalytics::Inputs LiveAnalytics::processInputs() {
  const auto& process = foundation::ProcessInfo::current();
  Inputs in;
  in.environment = process.environment();
  in.arguments = process.arguments();
  in.hardwareProfile = [] { return LiveHardwareProfile::current(); };
  in.makeClient = [](const LiveAnalyticsConfiguration& configuration) -> std::unique_ptr<LiveAnalyticsClient> {
    return std::make_unique<SDKLiveAnalyticsClient>(configuration, analytics::Client::shared());
  };
  in.discardStoredEvents = [] { analytics::Client::shared().discardStoredEvents(); };
  return in;
}

void LiveAnalytics::installShared(dispatch::Executor& mainExecutor) {
  if (sharedInstance) return;
  // Never destroyed: the shutdown may flush it from anywhere in the exit path.
  sharedInstance = new LiveAnalytics(mainExecutor, processInputs());
}

// The installed instance is tested first on each call, so the inert one is no longer returned once
// installShared() has run. A reference taken before that stays inert.
LiveAnalytics& LiveAnalytics::shared() {
  if (sharedInstance) return *sharedInstance;
  static LiveAnalytics* inert = new LiveAnalytics();
  return *inert;
}

// Without an executor the fault reads "not-installed" and the assertion holds, so an inert
// instance does not abort debug builds.
bool LiveAnalytics::onMain(const char* operation) const {
  if (main_ && main_->isCurrent()) return true;
  log_.fault("operation=%{public}s state=ignored reason=%{public}s", {operation, main_ ? "off-main-thread" : "not-installed"});
  assert(main_ == nullptr && "LiveAnalytics is used on the main executor only");
  return false;
}

void LiveAnalytics::start(const foundation::Bundle& bundle, foundation::UserDefaults& userDefaults) {
  start(bundle.infoDictionary(), userDefaults);
}

void LiveAnalytics::start(const foundation::Dictionary* info, foundation::UserDefaults& userDefaults) {
  if (!onMain("analytics-start")) return;
  if (isStarted_) {
    client_->resumeCollection();
    isCollectionEnabled_ = true;
    captureOpenIfNeeded(userDefaults);
    return;
  }
  const auto hardware = inputs_.hardwareProfile ? inputs_.hardwareProfile() : LiveHardwareProfile{};
  const auto configuration =
      LiveAnalyticsConfiguration::make(info ? *info : foundation::Dictionary{}, inputs_.environment, hardware);
  if (!configuration || !inputs_.makeClient) {
    if (inputs_.discardStoredEvents) inputs_.discardStoredEvents();
    return;
  }
  auto client = inputs_.makeClient(*configuration);
  // A factory that returns null counts as a refusal too, so client_ is replaced only by a client
  // that exists and accepted its setup.
  const auto refusal = client ? client->setupRefusal() : std::optional<std::string>("no-client");
  if (refusal) {
    // Nothing collects: the facade stays unstarted so that a later start tries again.
    log_.error("operation=analytics-start state=refused reason=%{public}s", {*refusal});
    return;
  }
  client_ = std::move(client);
  isStarted_ = true;
  isCollectionEnabled_ = true;
  captureOpenIfNeeded(userDefaults);
}

// The launch flag is set first, so a stop and restart within one launch sends no second event.
// With the key absent hasOpened is false and is_first_open true; the next launch reads the stored
// true and sends false. Reading after the write would make no launch count as first.
void LiveAnalytics::captureOpenIfNeeded(foundation::UserDefaults& userDefaults) {
  if (hasCapturedOpenThisLaunch_) return;
  hasCapturedOpenThisLaunch_ = true;
  const bool hasOpened = userDefaults.boolean(kHasOpenedKey).value_or(false);
  userDefaults.set(kHasOpenedKey, true);
  const bool autostart = std::find(inputs_.arguments.begin(), inputs_.arguments.end(), "--autostart") !=
                         inputs_.arguments.end();
  LiveAnalyticsEvent open{LiveAnalyticsEventName::appOpen,
                          {{"is_first_open", !hasOpened},
                           {"launch_mode", std::string(autostart ? "autostart" : "menu_bar")}}};
  if (isCollectionEnabled_) client_->capture(open);
}

void LiveAnalytics::capture(const LiveAnalyticsEvent& event) {
  if (!onMain("analytics-capture")) return;
  if (isSessionEvent(event.name) && isCollectionEnabled_) client_->capture(event);
}

// isStarted_ stays set, so the next start() resumes this client instead of building another. A
// repeated stop() returns early.
void LiveAnalytics::stop() {
  if (!onMain("analytics-stop")) return;
  if (!isStarted_ || !isCollectionEnabled_) return;
  client_->stopCollection();
  isCollectionEnabled_ = false;
}

// Needs no earlier start, but while collecting it does nothing: call stop() first.
void LiveAnalytics::discardStoredEvents() {
  if (!onMain("analytics-discard")) return;
  if (isCollectionEnabled_) return;
  if (inputs_.discardStoredEvents) inputs_.discardStoredEvents();
}

void LiveAnalytics::flush() {
  if (!onMain("analytics-flush")) return;
  if (isCollectionEnabled_) client_->flush();
}

bool LiveAnalytics::isCollectionEnabled() const { return isCollectionEnabled_; }
bool LiveAnalytics::isStarted() const { return isStarted_; }

}  // namespace marlo
