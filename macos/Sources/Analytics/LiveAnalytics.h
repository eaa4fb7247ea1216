// The process's entry to product analytics. It holds the one analytics back end, starts it from
// the bundle's settings, the environment and the machine's hardware, sends "live:app_open" once
// per launch, and passes on what the rest of the program hands it: session events, stop, flush.
// Whether analytics starts or stops is decided by the consent store, whose default actions call
// start() and stop(); the Live control store hands session events to capture() (it holds the
// facade as its LiveAnalyticsCapturing); the shutdown flushes.
//
// State: the back end is a NoOpLiveAnalyticsClient until the first start whose configuration
// resolves (LiveAnalyticsConfiguration::make), which replaces it, once, with the client made by
// Inputs::makeClient. isStarted is set by that start and never cleared; isCollectionEnabled is
// set by every successful start and cleared by stop().
//
//   start      started: resume the back end, collect again, first-open step. Otherwise make the
//              configuration; when it resolves to nothing, nothing changes (nothing is logged,
//              no first open) except that events a client left in its spool are deleted
//              (Inputs::discardStoredEvents), since analytics is off for this launch. Otherwise
//              make the back end; when it refused its setup (LiveAnalyticsClient::setupRefusal),
//              it is dropped, nothing changes and one error line names why, so a later start
//              tries again. Otherwise set both flags, first-open step.
//   first open once per launch: reads and then sets "com.marlo.live.analytics.has-opened", and
//              hands "live:app_open" (is_first_open, launch_mode "autostart" when an argument is
//              exactly "--autostart", else "menu_bar") to the back end directly, since capture()
//              drops it.
//   capture    only the seven session events, only while collecting; otherwise dropped.
//   stop       while started and collecting: the back end stops (its queue and spool go).
//   flush      while collecting: the back end flushes.
//   discard    while not collecting: deletes what a client left on disk (its spool and the
//              anonymous id, Inputs::discardStoredEvents), for a user who declined.
//
// Threads: every entry point runs on the main executor; a call from elsewhere is a programming
// error, logged (and asserted in debug builds) and ignored. Nothing fails its caller.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Analytics/LiveAnalyticsCapturing.h"
#include "Analytics/LiveAnalyticsClient.h"
#include "Analytics/LiveAnalyticsConfiguration.h"
#include "Analytics/LiveAnalyticsEvent.h"
#include "dispatch/executor.h"
#include "foundation/bundle.h"
#include "foundation/log.h"
#include "Support/LiveHardwareProfile.h"
#include "foundation/user_defaults.h"

namespace marlo {

class LiveAnalytics final : public LiveAnalyticsCapturing {
 public:
  static constexpr const char* kHasOpenedKey = "com.marlo.live.analytics.has-opened";

  using ClientFactory = std::function<std::unique_ptr<LiveAnalyticsClient>(const LiveAnalyticsConfiguration&)>;

  // What the facade reads of the process and the machine; the shared instance uses the real ones.
  struct Inputs {
    std::map<std::string, std::string> environment;
    std::vector<std::string> arguments;
    // The machine's hardware profile, built at each start that makes a configuration.
    std::function<LiveHardwareProfile()> hardwareProfile;
    ClientFactory makeClient;
    std::function<void()> discardStoredEvents;
    std::shared_ptr<foundation::LogSink> logSink;  // null: the process's sink
  };

  LiveAnalytics(dispatch::Executor& mainExecutor, Inputs inputs);
  LiveAnalytics(const LiveAnalytics&) = delete;
  LiveAnalytics& operator=(const LiveAnalytics&) = delete;

  // Makes the process's instance over the main executor, the process's environment and
  // arguments and analytics::Client::shared(). Call once, on the main thread, before shared().
  static void installShared(dispatch::Executor& mainExecutor);
  // The process's instance. Before installShared() it is an inert one that ignores every call.
  static LiveAnalytics& shared();
  // The real inputs of this process.
  static Inputs processInputs();

  void start(const foundation::Dictionary* info, foundation::UserDefaults& userDefaults);
  void start(const foundation::Bundle& bundle, foundation::UserDefaults& userDefaults);
  void capture(const LiveAnalyticsEvent& event) override;
  void stop();
  void flush();
  void discardStoredEvents();

  // Read-only views of the state, for the shutdown (which flushes only while collecting).
  bool isCollectionEnabled() const;
  bool isStarted() const;

 private:
  LiveAnalytics();  // inert
  bool onMain(const char* operation) const;
  void captureOpenIfNeeded(foundation::UserDefaults& userDefaults);

  dispatch::Executor* const main_;
  Inputs inputs_;
  foundation::Logger log_;
  std::unique_ptr<LiveAnalyticsClient> client_;
  bool isStarted_ = false;
  bool isCollectionEnabled_ = false;
  bool hasCapturedOpenThisLaunch_ = false;
};

}  // namespace marlo
