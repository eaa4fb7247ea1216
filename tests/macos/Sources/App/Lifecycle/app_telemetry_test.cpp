// Telemetry leaves the application: the whole graph (offscreen) over the live engine on the fake
// route and the fake session, reporting through a real crash reporter whose https client trusts
// the loopback server's test CA. An engine failure reaches the server as an event with the
// sanitised engine context when the bundle carries a reporting configuration; without one
// nothing is written or sent. A crashed run (a spawned child that starts the process's own
// telemetry and crashes) leaves a report that the next start sends.
#include <gtest/gtest.h>

// Before Qt, whose "emit" keyword would clash with the fake route's emit().
#include "Engine/FakeEngineRoute.h"

#include <QApplication>
#include <QElapsedTimer>

#include <nlohmann/json.hpp>

#include <csignal>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "App/Application/MarloLiveMacOSApp.h"
#include "app_test_support.h"
#include "App/Store/LiveMenuStore.h"
#include "Engine/LiveStemEngine.h"
#include "FakeLiveSession.h"
#include "Setup/LiveSetupCoordinator.h"
#include "Support/DeveloperConfiguration.h"
#include "Support/LiveDiagnostics.h"
#include "Support/LiveTelemetry.h"
#include "crashreporter/crash_handler.h"
#include "loopback_https_server.h"
#include "qtdispatch/qt_main_executor.h"
#include "reporter_fixture.h"
#include "spawned_child.h"

namespace marlo {
namespace {

// Starting the whole application with its crash reporter takes longer than the other tests wait.
bool pumpUntil(const std::function<bool()>& done) { return app_test::pumpUntil(done, 20'000); }
using app_test::SilentPolicyLoader;

constexpr const char* kSetupCompleted = "com.marlo.live.setup.completed.v1";

// A desktop that has a program for every address, the privacy pane included (so the setup window
// offers its system-audio link), and whose program then fails: a failed open is what reaches
// telemetry, under the operation that asked for it.
class FailingOpenerWorkspace final : public appkit::WorkspaceOpener {
 public:
  void open(const std::string&, const appkit::OpenConfiguration&, appkit::OpenHandler handler) override {
    handler(appkit::OpenError{"xdg-open", 4, "appkit::XdgOpenExitStatus", "exit status 4"});
  }
  bool canOpen(const std::string&) const override { return true; }
};

// "https://key@127.0.0.1:<port>/api/1/store": the userinfo is the access token.
std::string endpointOf(const testsupport::LoopbackHttpsServer& server) {
  return "https://key@" + server.url("/api/1/store").substr(std::string("https://").size());
}

// Info.plist as a packager fills it in; without an endpoint it is today's shipped template.
std::string infoPlist(const std::string& endpoint) {
  std::string text =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<plist version=\"1.0\">\n<dict>\n"
      "  <key>CFBundleIdentifier</key><string>com.marlo.live</string>\n"
      "  <key>CFBundleShortVersionString</key><string>1.4.0</string>\n"
      "  <key>CFBundleVersion</key><string>212</string>\n";
  if (!endpoint.empty()) text += "  <key>CrashReportingEndpoint</key><string>" + endpoint + "</string>\n";
  return text + "</dict>\n</plist>\n";
}

foundation::Dictionary reportingInfo(const std::string& endpoint) {
  return {{"CrashReportingEndpoint", endpoint},
          {"CFBundleIdentifier", "com.marlo.live"},
          {"CFBundleShortVersionString", "1.4.0"},
          {"CFBundleVersion", "212"}};
}

class AppTelemetry : public app_test::QtApplicationSuite {
 protected:

  void SetUp() override {
    fakelive::FakeLiveCore::shared().reset();
    for (const LiveModelProfile& p : LiveModelProfile::all()) folders.dir.write("sdk/models/" + p.filename, "");
    configuration.sdkRoot = folders.dir.path() / "sdk";
    // Every session creation fails with a text that names a file under the user's home.
    fakelive::FakeLiveCore::shared().setDefaultCreation({.failure = failureText()});
  }

  void TearDown() override {
    application_.setDelegate(nullptr);
    graph_.reset();
    fakelive::FakeLiveCore::shared().reset();
  }

  std::string failureText() const { return "cannot open " + folders.home.string() + "/models/private.crypt"; }

  // The application with --autostart and setup completed, over a bundle whose Info.plist is
  // `plist`: Live turns on at once and its start fails in the session.
  void build(const std::string& plist) {
    folders.dir.write("MarloLive.app/Contents/Info.plist", plist);
    folders.dir.write("MarloLive.app/Contents/MacOS/MarloLiveMacOS", "");
    bundle_ = foundation::Bundle::open(folders.dir.path() / "MarloLive.app");
    ASSERT_TRUE(bundle_);
    defaults_->set(kSetupCompleted, foundation::Value(true));

    MarloLiveMacOSApp::Environment env;
    env.application = &application_;
    env.mainExecutor = &main_;
    env.userDefaults = defaults_.get();
    env.bundle = &*bundle_;
    env.arguments = {"MarloLiveMacOS", "--autostart"};
    env.telemetry = &telemetry_;
    env.analyticsPolicyLoader = std::make_shared<SilentPolicyLoader>();
    env.notificationCenter = &center_;
    env.workspace = std::make_unique<FailingOpenerWorkspace>();
    env.makeEngine = [this](std::shared_ptr<LiveChunkPreferencesRepository> preferences,
                            LivePitchShiftProviderFactoryRef pitchShift) -> std::unique_ptr<LiveEngineService> {
      return std::make_unique<LiveStemEngine>(LiveStemEngine::Dependencies{
          .time = dispatch::systemTime(),
          .telemetry = telemetry_,
          .diagnostics = diagnostics_,
          .route = std::make_unique<fakes::FakeEngineRoute>(dispatch::systemTime().clock()),
          .chunkPreferences = std::move(preferences),
          .pitchShift = std::move(pitchShift),
          .makeSession = LiveStemEngine::sessionFactory(fakelive::fakeLiveSessionCalls(),
                                                        [config = configuration] { return config; }),
          .runner = nullptr,
          .uuids = nullptr,
          .logSink = folders.logs,
      });
    };
    graph_ = std::make_unique<MarloLiveMacOSApp>(std::move(env));
    application_.setDelegate(&graph_->delegate());
  }

  // The events the server received whose "marlo_live" context has `component`.
  std::vector<nlohmann::json> eventsOf(const std::string& component) const {
    std::vector<nlohmann::json> events;
    for (const auto& request : server.requests()) {
      auto event = nlohmann::json::parse(request.body, nullptr, false);
      if (!event.is_discarded() && event["contexts"]["marlo_live"].value("component", "") == component)
        events.push_back(std::move(event));
    }
    return events;
  }

  bool engineFailed() const { return graph_->store().snapshot().failureCode.has_value(); }

  ReporterFolders folders;
  DeveloperConfiguration configuration;
  testsupport::LoopbackHttpsServer server;
  crashreporter::Reporter reporter_{
      folders.setup(std::make_shared<net::HttpsClient>(net::TlsOptions{server.caFile()}))};
  LiveTelemetry telemetry_{reporter_, [] { return LiveHardwareProfile{}; }};
  LiveDiagnostics diagnostics_{false};
  dispatch::QtMainExecutor main_;
  appkit::LiveApplication application_{[](int) {}};
  std::shared_ptr<foundation::UserDefaults> defaults_ = foundation::UserDefaults::inMemory();
  foundation::NotificationCenter center_;
  std::optional<foundation::Bundle> bundle_;
  std::unique_ptr<MarloLiveMacOSApp> graph_;
};


TEST_F(AppTelemetry, AnEngineFailureReachesTheServerWithTheSanitisedEngineContext) {
  build(infoPlist(endpointOf(server)));
  ASSERT_TRUE(telemetry_.isStarted());
  ASSERT_TRUE(pumpUntil([&] { return engineFailed() && server.requestCount() >= 1; }))
      << "engine failed: " << engineFailed() << ", requests: " << server.requestCount();

  std::vector<nlohmann::json> failures;
  for (const auto& request : server.requests()) {
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, "/api/1/store");
    EXPECT_EQ(request.header("Authorization"), "Bearer key");
    EXPECT_EQ(request.body.find(folders.home.string()), std::string::npos) << "the home folder left the machine";
    auto event = nlohmann::json::parse(request.body);
    if (event.value("message", "").rfind("Marlo Live engine failed during ", 0) == 0) failures.push_back(event);
  }
  ASSERT_EQ(failures.size(), 1u);
  const auto& event = failures.front();
  EXPECT_EQ(event["level"], "error");
  EXPECT_EQ(event["release"], "com.marlo.live@1.4.0+212");
  EXPECT_EQ(event["contexts"]["marlo_live"]["component"], "engine");
  // The engine's context, as the facade keeps it: only the allowed keys, never the failure text.
  const auto& engine = event["contexts"]["live_engine"];
  ASSERT_TRUE(engine.is_object()) << event.dump(2);
  const std::set<std::string> allowed = {"app_phase",       "model_id",         "dropped_input_frames",
                                         "missing_frames",  "latency_measurement_count", "backend",
                                         "wet_coverage",    "inference_max_ms", "inference_p99_ms"};
  for (const auto& [key, value] : engine.items()) EXPECT_TRUE(allowed.count(key)) << key;
  EXPECT_TRUE(engine.contains("app_phase"));
  EXPECT_EQ(event["tags"]["live_phase"], engine["app_phase"]);
  EXPECT_EQ(event.dump().find("private.crypt"), std::string::npos);
}

// The setup window's link to the system-audio settings (which this desktop does not have) is
// reported under its own operation, apart from the store's link to the same pane.
TEST_F(AppTelemetry, TheSetupWindowsSystemAudioLinkReportsItsOwnOperation) {
  build(infoPlist(endpointOf(server)));
  graph_->setupCoordinator().actions().openSystemAudioSettings();
  ASSERT_TRUE(pumpUntil([&] { return !eventsOf("external-url").empty(); }));
  const auto events = eventsOf("external-url");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["contexts"]["marlo_live"]["operation"], "open-system-audio-settings-setup");
}

TEST_F(AppTelemetry, WithoutAReportingConfigurationNothingIsWrittenOrSent) {
  build(infoPlist(""));
  EXPECT_FALSE(telemetry_.isStarted());
  ASSERT_TRUE(pumpUntil([&] { return engineFailed(); }));
  // The engine's capture runs on its actor right after the failure is published: taking the
  // graph down joins it.
  TearDown();
  EXPECT_FALSE(reporter_.isActive());
  EXPECT_FALSE(std::filesystem::exists(folders.outbox()));
  EXPECT_TRUE(ReporterFolders::filesIn(folders.cache).empty());
  EXPECT_TRUE(ReporterFolders::filesIn(folders.state).empty());
  EXPECT_EQ(server.requestCount(), 0u);
}

// The process's own telemetry, started from a reporting configuration, installs the crash
// handler: a child that starts it and crashes leaves a marker, which the next start sends.
TEST(AppTelemetryCrash, ACrashedRunIsSentByTheNextStart) {
  if (!crashreporter::kCrashHandlerAvailable)
    GTEST_SKIP() << "the crash handler is off in sanitizer builds: the sanitizers own the fatal signals";
  testsupport::LoopbackHttpsServer server;
  ReporterFolders folders;
  testsupport::SpawnedChild child({APP_TELEMETRY_CRASH_CHILD, folders.home.string(), folders.cache.string(),
                                   folders.state.string(), endpointOf(server)});
  ASSERT_TRUE(child.started());
  EXPECT_EQ(child.readLine(), "started");
  child.release();
  const int status = child.wait();
  ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);
  EXPECT_EQ(ReporterFolders::filesIn(folders.markers()).size(), 1u) << "the crashed run's marker";

  {
    crashreporter::Reporter reporter(
        folders.setup(std::make_shared<net::HttpsClient>(net::TlsOptions{server.caFile()})));
    LiveTelemetry telemetry(reporter, [] { return LiveHardwareProfile{}; });
    const auto info = reportingInfo(endpointOf(server));
    telemetry.start(&info);
    EXPECT_TRUE(reporter.flush(std::chrono::seconds(10)));
  }
  std::vector<nlohmann::json> fatal;
  for (const auto& request : server.requests()) {
    auto event = nlohmann::json::parse(request.body);
    if (event["level"] == "fatal") fatal.push_back(event);
  }
  ASSERT_EQ(fatal.size(), 1u);
  EXPECT_EQ(fatal[0]["release"], "com.marlo.live@1.4.0+212");
  EXPECT_EQ(fatal[0]["signal"]["name"], "SIGSEGV");
  EXPECT_TRUE(ReporterFolders::filesIn(folders.markers()).empty());
}

}  // namespace
}  // namespace marlo
