// The analytics facade: its configuration as a table, start/stop/start and first open with a
// recording back end, and the real back end against the loopback HTTPS server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "../../../platform/foundation/test_dir.h"
#include "Analytics/LiveAnalytics.h"
#include "dispatch/manual_executor.h"
#include "loopback_https_server.h"

using namespace marlo;
using namespace std::chrono;
using foundation::Dictionary;

namespace {

// Checks the analytics facade at three depths. The configuration is resolved from tables of info
// and environment values; the facade's start, stop, capture and flush are observed through a
// recording client; and the real client sends batches to a loopback HTTPS server, where the events
// are read back as JSON. The facade accepts calls only inside a job of its main executor, so the
// fixture posts each step and runs it at once. The facade owns its client, so what was recorded
// lives in the fixture.
const LiveHardwareProfile kProfile{"x86_64", "intel", "core_i7", 8, 24};
// What kProfile has to become in the global properties. The alternative of each value matters for
// equality, hence the explicit std::string and std::int64_t.
const LiveAnalyticsProperties kHardware{{"hardware_architecture", std::string("x86_64")},
                                        {"hardware_chip_family", std::string("intel")},
                                        {"hardware_chip_class", std::string("core_i7")},
                                        {"hardware_logical_processor_count", std::int64_t{8}},
                                        {"hardware_memory_gb", std::int64_t{24}}};

// The smallest table that resolves. It names neither an environment nor a release channel, so the
// defaults "production" and "local" show up in the cases built on it.
Dictionary validInfo() {
  return {{"AnalyticsEnabled", true},
          {"AnalyticsAPIKey", "phc_info"},
          {"AnalyticsHost", "https://127.0.0.1:8443"},
          {"CFBundleShortVersionString", "1.4.0"},
          {"CFBundleVersion", "140"}};
}

// Kept apart from the client, because the facade owns that one and may destroy it before the test
// looks at the results.
struct Recording {
  int made = 0;
  std::vector<LiveAnalyticsEvent> captured;
  int resumed = 0, stopped = 0, flushed = 0;
  std::optional<LiveAnalyticsConfiguration> configuration;
};

class RecordingClient final : public LiveAnalyticsClient {
 public:
  explicit RecordingClient(Recording& r) : r_(r) {}
  void capture(const LiveAnalyticsEvent& e) override { r_.captured.push_back(e); }
  void resumeCollection() override { ++r_.resumed; }
  void stopCollection() override { ++r_.stopped; }
  void flush() override { ++r_.flushed; }

 private:
  Recording& r_;
};

class FacadeTest : public testing::Test {
 protected:
  dispatch::ManualExecutor main;
  Recording recording;
  int discarded = 0;

  // The closures capture the fixture, so a facade built from these inputs must not outlive it.
  // Tests that need another back end replace makeClient before handing the inputs over.
  LiveAnalytics::Inputs inputs(std::vector<std::string> arguments = {"MarloLiveMacOS"},
                               std::map<std::string, std::string> env = {}) {
    LiveAnalytics::Inputs in;
    in.environment = std::move(env);
    in.arguments = std::move(arguments);
    in.hardwareProfile = [] { return kProfile; };
    in.makeClient = [this](const LiveAnalyticsConfiguration& c) -> std::unique_ptr<LiveAnalyticsClient> {
      ++recording.made;
      recording.configuration = c;
      return std::make_unique<RecordingClient>(recording);
    };
    in.discardStoredEvents = [this] { ++discarded; };
    in.logSink = std::make_shared<foundation::RecordingLogSink>();
    return in;
  }
  template <class F>
  void onMain(F f) {
    // Posting gives the job the executor context the facade demands, and running it before
    // returning lets callers capture locals by reference.
    main.post(std::move(f));
    main.runPending();
  }
  std::vector<LiveAnalyticsEventName> names() const {
    std::vector<LiveAnalyticsEventName> out;
    for (const auto& e : recording.captured) out.push_back(e.name);
    return out;
  }
};

}  // namespace

TEST(LiveAnalyticsConfiguration, MakeChecksEachSettingInOrder) {
  using Env = std::map<std::string, std::string>;
  // Works on a copy, removing first and then setting, so a key that is already present is replaced
  // rather than kept.
  auto with = [](std::initializer_list<std::pair<const std::string, foundation::Value>> changes,
                 std::initializer_list<const char*> removed = {}) {
    auto info = validInfo();
    for (const auto* k : removed) info.erase(k);
    for (const auto& [k, v] : changes) info.insert_or_assign(k, v);
    return info;
  };
  struct Case {
    const char* name;
    Dictionary info;
    Env env;
    // The key decides for the whole row: when it is empty, make must give nothing and the other
    // three are not looked at.
    std::optional<std::string> key, host, environment, distribution;  // nothing: make gives nothing
  };
  // The rows fix several rules. The info switch must be a real boolean, and the environment switch
  // exactly "1". An environment variable wins even when blank, so it disables analytics instead of
  // falling back to the info. The host needs a lower-case https scheme, and the build must be a
  // text. The environment switch turns "production" into "development" unless the info names an
  // environment.
  const Case cases[] = {
      {"all from the info", validInfo(), {}, "phc_info", "https://127.0.0.1:8443", "production", "local"},
      {"switch off", with({{"AnalyticsEnabled", false}}), {}, {}, {}, {}, {}},
      {"switch as a text", with({{"AnalyticsEnabled", "true"}}), {}, {}, {}, {}, {}},
      {"environment switch 1", with({}, {"AnalyticsEnabled"}), {{"MARLO_LIVE_ANALYTICS_ENABLED", "1"}}, "phc_info",
       "https://127.0.0.1:8443", "development", "local"},
      {"environment switch true", with({}, {"AnalyticsEnabled"}), {{"MARLO_LIVE_ANALYTICS_ENABLED", "true"}}, {}, {}, {}, {}},
      {"environment switch yes", with({}, {"AnalyticsEnabled"}), {{"MARLO_LIVE_ANALYTICS_ENABLED", "yes"}}, {}, {}, {}, {}},
      {"both switches: development", validInfo(), {{"MARLO_LIVE_ANALYTICS_ENABLED", "1"}}, "phc_info",
       "https://127.0.0.1:8443", "development", "local"},
      {"a blank key variable wins", validInfo(), {{"MARLO_LIVE_ANALYTICS_API_KEY", " \n"}}, {}, {}, {}, {}},
      {"a key variable wins", validInfo(), {{"MARLO_LIVE_ANALYTICS_API_KEY", "phc_env"}}, "phc_env",
       "https://127.0.0.1:8443", "production", "local"},
      {"a blank host variable wins", validInfo(), {{"MARLO_LIVE_ANALYTICS_HOST", ""}}, {}, {}, {}, {}},
      {"a host variable wins", validInfo(), {{"MARLO_LIVE_ANALYTICS_HOST", "https://localhost/a"}}, "phc_info",
       "https://localhost/a", "production", "local"},
      {"trimmed", with({{"AnalyticsAPIKey", "  phc_t\n"}, {"AnalyticsHost", "\thttps://127.0.0.1 "}}), {}, "phc_t",
       "https://127.0.0.1", "production", "local"},
      {"http host", with({{"AnalyticsHost", "http://127.0.0.1"}}), {}, {}, {}, {}, {}},
      {"host without a scheme", with({{"AnalyticsHost", "127.0.0.1:8443"}}), {}, {}, {}, {}, {}},
      {"HTTPS in capitals", with({{"AnalyticsHost", "HTTPS://127.0.0.1"}}), {}, {}, {}, {}, {}},
      {"host that is no URL", with({{"AnalyticsHost", "https://"}}), {}, {}, {}, {}, {}},
      {"no version", with({}, {"CFBundleShortVersionString"}), {}, {}, {}, {}, {}},
      {"numeric build", with({{"CFBundleVersion", std::int64_t{140}}}), {}, {}, {}, {}, {}},
      {"blank build", with({{"CFBundleVersion", "  "}}), {}, {}, {}, {}, {}},
      {"environment and channel from the info", with({{"MarloEnvironment", " staging "}, {"MarloReleaseChannel", "beta"}}),
       {{"MARLO_LIVE_ANALYTICS_ENABLED", "1"}}, "phc_info", "https://127.0.0.1:8443", "staging", "beta"},
  };
  for (const auto& c : cases) {
    const auto made = LiveAnalyticsConfiguration::make(c.info, c.env, kProfile);
    // An assertion, not an expectation, because the lines below dereference both optionals.
    ASSERT_EQ(made.has_value(), c.key.has_value()) << c.name;
    if (!made) continue;
    EXPECT_EQ(made->apiKey, *c.key) << c.name;
    EXPECT_EQ(made->host, *c.host) << c.name;
    EXPECT_EQ(made->globalProperties.at("environment"), LiveAnalyticsValue(*c.environment)) << c.name;
    EXPECT_EQ(made->globalProperties.at("distribution"), LiveAnalyticsValue(*c.distribution)) << c.name;
  }

  const auto full = LiveAnalyticsConfiguration::make(validInfo(), {}, kProfile);
  LiveAnalyticsProperties expected{{"product", std::string("marlo_live")},
                                   {"app", std::string("marlo_live_macos")},
                                   {"platform", std::string("macos")},
                                   {"environment", std::string("production")},
                                   {"distribution", std::string("local")},
                                   {"app_version", std::string("1.4.0")},
                                   {"app_build", std::string("140")},
                                   {"analytics_schema_version", std::int64_t{2}}};
  expected.insert(kHardware.begin(), kHardware.end());
  // Compares the whole map, so a property added by mistake fails as surely as a missing one.
  EXPECT_EQ(full->globalProperties, expected);
}

TEST_F(FacadeTest, StartStopStartMakesOneClientAndOneAppOpen) {
  LiveAnalytics facade(main, inputs());
  auto defaults = foundation::UserDefaults::inMemory();
  const auto info = validInfo();
  // One job walks through the life cycle. The first start builds the client and records the app
  // open before the session start. The first stop reaches the client, while the second finds
  // nothing collecting. The second start resumes the same client and opens nothing new.
  onMain([&] {
    facade.stop();   // before any start: nothing
    facade.flush();  // not collecting: nothing
    facade.start(&info, *defaults);
    facade.capture({LiveAnalyticsEventName::sessionStart, {}});
    facade.stop();
    facade.capture({LiveAnalyticsEventName::sessionEnd, {}});  // dropped: not collecting
    facade.flush();
    facade.stop();
    facade.start(&info, *defaults);
    // The facade reports the app open itself when it starts; one passed in here is dropped, so the
    // count of opens stays right.
    facade.capture({LiveAnalyticsEventName::appOpen, {}});  // never through capture
    facade.capture({LiveAnalyticsEventName::sessionReady, {}});
    facade.flush();
  });
  // One of each: the stop before any start, the repeated stop and the two flushes made while not
  // collecting never reached the client.
  EXPECT_EQ(recording.made, 1);
  EXPECT_EQ(recording.stopped, 1);
  EXPECT_EQ(recording.resumed, 1);
  EXPECT_EQ(recording.flushed, 1);
  EXPECT_THAT(names(), testing::ElementsAre(LiveAnalyticsEventName::appOpen, LiveAnalyticsEventName::sessionStart,
                                            LiveAnalyticsEventName::sessionReady));
  EXPECT_TRUE(facade.isStarted());
  EXPECT_TRUE(facade.isCollectionEnabled());
  // A plain stop does not go through the facade's discard closure; only the client is told.
  EXPECT_EQ(discarded, 0);
}

TEST_F(FacadeTest, FirstOpenAcrossLaunchesSharingOneDefaultsFile) {
  TestDir dir;
  const auto file = dir.path() / "defaults.json";
  const auto info = validInfo();
  struct Launch {
    std::vector<std::string> arguments;
    bool firstOpen;
    const char* launchMode;
  };
  // Only the first launch finds the flag unset. The mode needs the exact argument --autostart, so
  // "--autostart=1" and a bare "autostart" in the third row still count as menu_bar.
  const Launch launches[] = {
      {{"MarloLiveMacOS"}, true, "menu_bar"},
      {{"MarloLiveMacOS", "--autostart"}, false, "autostart"},
      {{"MarloLiveMacOS", "--autostart=1", "autostart"}, false, "menu_bar"},
  };
  for (const auto& launch : launches) {
    // Clears the previous launch's events, so that the size check sees this launch alone.
    recording = {};
    auto defaults = foundation::UserDefaults::atPath(file);  // a fresh process reads the file again
    LiveAnalytics facade(main, inputs(launch.arguments));
    onMain([&] { facade.start(&info, *defaults); });
    ASSERT_EQ(recording.captured.size(), 1u);
    EXPECT_EQ(recording.captured[0], (LiveAnalyticsEvent{LiveAnalyticsEventName::appOpen,
                                                         {{"is_first_open", launch.firstOpen},
                                                          {"launch_mode", std::string(launch.launchMode)}}}));
    // The flag is on file after the first launch and stays set, which is what makes the next row's
    // is_first_open false.
    EXPECT_EQ(defaults->boolean(LiveAnalytics::kHasOpenedKey), true);
  }
}

TEST_F(FacadeTest, StartWithoutAConfigurationChangesNothingButDeletesTheSpool) {
  LiveAnalytics facade(main, inputs());
  auto defaults = foundation::UserDefaults::inMemory();
  auto info = validInfo();
  // Turns off the one switch a start depends on; the null info passed to the second start below is
  // just as unusable.
  info["AnalyticsEnabled"] = false;
  onMain([&] {
    facade.start(&info, *defaults);
    facade.start(nullptr, *defaults);
    facade.capture({LiveAnalyticsEventName::sessionStart, {}});
  });
  EXPECT_EQ(recording.made, 0);
  EXPECT_TRUE(recording.captured.empty());
  EXPECT_FALSE(facade.isStarted());
  EXPECT_FALSE(facade.isCollectionEnabled());
  EXPECT_TRUE(defaults->snapshot().empty());  // the first-open flag is not written
  // Each of the two starts without a configuration discards the stored events once, although no
  // client was ever built.
  EXPECT_EQ(discarded, 2);

  // A later start that resolves runs the first-open step then.
  info["AnalyticsEnabled"] = true;
  // Because the failed starts left the flag unwritten, this one still runs the first-open step,
  // and the session start captured in between does not turn up later.
  onMain([&] { facade.start(&info, *defaults); });
  EXPECT_EQ(recording.made, 1);
  EXPECT_THAT(names(), testing::ElementsAre(LiveAnalyticsEventName::appOpen));
}

TEST_F(FacadeTest, CallsOffTheMainExecutorAreIgnored) {
  LiveAnalytics facade(main, inputs());
  auto defaults = foundation::UserDefaults::inMemory();
  const auto info = validInfo();
#ifdef NDEBUG
  // Compiled only where NDEBUG is defined. The direct call is ignored, so no client is built even
  // though the info is valid.
  facade.start(&info, *defaults);  // not inside a job of `main`
  EXPECT_EQ(recording.made, 0);
#endif
  EXPECT_FALSE(LiveAnalytics::shared().isStarted());  // never installed in tests: inert
}

// The real back end over the analytics client, against the loopback server.
TEST_F(FacadeTest, LoopbackBatchCarriesTheGlobalsClientKeysAndAllowedKeysOnly) {
  // The server, the folder and the client are declared before the facade, so they are destroyed
  // after it and remain there for its client.
  testsupport::LoopbackHttpsServer server;
  TestDir dir;
  analytics::Client::Setup s;
  // The client has to trust the server's own certificate authority. The path is captured by value,
  // so the factory does not depend on the server object for it.
  s.makeTransport = [ca = server.caFile()] { return std::make_unique<net::HttpsClient>(net::TlsOptions{ca}); };
  s.stateBase = dir.path();
  s.logSink = std::make_shared<foundation::RecordingLogSink>();
  s.initialBackoff = std::chrono::milliseconds(50);  // a send refused under load is retried soon
  analytics::Client sdk(s);

  auto in = inputs();
  // Puts the real back end in place of the recording one; the fixture's counters stay untouched in
  // this test.
  in.makeClient = [&](const LiveAnalyticsConfiguration& c) -> std::unique_ptr<LiveAnalyticsClient> {
    return std::make_unique<SDKLiveAnalyticsClient>(c, sdk);
  };
  LiveAnalytics facade(main, std::move(in));
  auto info = validInfo();
  // Replaces the fixed host, because the server's address is known only once it runs.
  info["AnalyticsHost"] = server.url("/");
  auto defaults = foundation::UserDefaults::inMemory();
  onMain([&] {
    facade.start(&info, *defaults);
    // Two of these keys must not arrive: user_name and startup_duration_ms are both missing from
    // the keys expected for this event below, while session_id and start_reason pass.
    facade.capture({LiveAnalyticsEventName::sessionStart,
                    {{"session_id", std::string("s1")}, {"start_reason", std::string("user_toggle")},
                     {"user_name", std::string("must not leave")}, {"startup_duration_ms", std::int64_t{5}}}});
    facade.flush();
  });
  // The facade's batch goes out before the next events are captured: otherwise a slow first send
  // takes all three in one request.
  ASSERT_TRUE(server.waitForRequests(1, seconds(30)));
  // Goes straight to the client, past the facade, to show that the client filters by itself. The
  // unknown event is dropped, which is why three events arrive and not four.
  sdk.capture("$pageview", {{"product", std::string("marlo_live")}});  // one the allow-lists do not know
  sdk.capture("live:session_end", {{"end_reason", std::string("quit")}});
  sdk.flush();
  ASSERT_TRUE(server.waitForRequests(2, seconds(30)));
  std::vector<nlohmann::json> events;
  // Joins the batches in the order of the requests, so the facade's two events come first and the
  // session end last, whatever the batch sizes.
  for (const auto& r : server.requests()) {
    const auto body = nlohmann::json::parse(r.body);
    for (const auto& e : body["batch"]) events.push_back(e);
  }
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0]["event"], "live:app_open");
  EXPECT_EQ(events[1]["event"], "live:session_start");
  EXPECT_EQ(events[2]["event"], "live:session_end");

  // The first 13 come from the facade's configuration: 8 about the product and 5 about the
  // hardware. The client adds the 4 that begin with a dollar sign.
  const std::vector<std::string> globals = {
      "product", "app", "platform", "environment", "distribution", "app_version", "app_build",
      "analytics_schema_version", "hardware_architecture", "hardware_chip_family", "hardware_chip_class",
      "hardware_logical_processor_count", "hardware_memory_gb", "$lib", "$lib_version", "$is_identified",
      "$process_person_profile"};
  auto keysOf = [](const nlohmann::json& e) {
    std::vector<std::string> out;
    for (const auto& [k, v] : e["properties"].items()) out.push_back(k);
    return out;
  };
  auto expectedKeys = [&](std::initializer_list<const char*> own) {
    std::vector<std::string> out = globals;
    out.insert(out.end(), own.begin(), own.end());
    return out;
  };
  // The match ignores order but is exact, so a key that slipped past the filter fails here. The
  // in-memory defaults are new, hence the true is_first_open below.
  EXPECT_THAT(keysOf(events[0]), testing::UnorderedElementsAreArray(expectedKeys({"is_first_open", "launch_mode"})));
  EXPECT_THAT(keysOf(events[1]), testing::UnorderedElementsAreArray(expectedKeys({"session_id", "start_reason"})));
  // This event was captured with end_reason alone, so its globals were added by the client from
  // the setup the facade made.
  EXPECT_THAT(keysOf(events[2]), testing::UnorderedElementsAreArray(expectedKeys({"end_reason"})));
  EXPECT_EQ(events[0]["properties"]["analytics_schema_version"], 2);
  EXPECT_EQ(events[0]["properties"]["hardware_memory_gb"], 24);
  EXPECT_EQ(events[0]["properties"]["is_first_open"], true);
  // The key travels once per request, beside the batch, and not inside each event.
  EXPECT_EQ(nlohmann::json::parse(server.requests()[0].body)["api_key"], "phc_info");

  // Stopping: nothing queued or spooled survives, and later captures go nowhere.
  onMain([&] {
    // With the real back end a stop opts the client out and ends its setup. The capture after it
    // is dropped, so the queue is empty.
    facade.stop();
    facade.capture({LiveAnalyticsEventName::sessionEnd, {}});
  });
  EXPECT_TRUE(sdk.isOptedOut());
  EXPECT_FALSE(sdk.isSetUp());
  EXPECT_EQ(sdk.queuedEventCount(), 0u);
}
