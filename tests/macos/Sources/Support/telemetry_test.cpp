// The telemetry configuration and the facade against the recording reporter.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Support/LiveTelemetry.h"
#include "Support/LiveTelemetryConfiguration.h"
#include "crashreporter/recording_reporter.h"
#include "foundation/process_info.h"

namespace marlo {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;
using Dictionary = foundation::Dictionary;

// Covers the path from an app's info dictionary to calls on the crash reporter. completeInfo is
// the smallest dictionary that turns telemetry on, and with and without derive broken or extended
// copies for the configuration tests. The facade tests then call LiveTelemetry with a
// RecordingReporter behind it and read back what arrived. Nothing reaches that reporter until
// start has been given a complete dictionary, so most facade tests begin with that call.
Dictionary completeInfo() {
  return {
      {"CrashReportingEndpoint", "https://key@127.0.0.1:9/api/1/store"},
      {"CFBundleIdentifier", "com.marlo.live"},
      {"CFBundleShortVersionString", "1.4.0"},
      {"CFBundleVersion", "212"},
  };
}

// The dictionary is taken by value, so the caller's copy stays unchanged and calls can be nested.
// An existing key is overwritten and a missing one added.
Dictionary with(Dictionary info, const std::string& key, foundation::Value value) {
  info[key] = std::move(value);
  return info;
}

// Erasing a key that is not there does nothing, so a misspelled key would leave the dictionary
// complete.
Dictionary without(Dictionary info, const std::string& key) {
  info.erase(key);
  return info;
}

TEST(LiveTelemetryConfiguration, NeedsFourNonBlankStrings) {
  struct Case {
    const char* name;
    Dictionary info;
  };
  // Each row spoils one required key and leaves the other three good, so a nullopt can be traced
  // to that key. The number 212 and the boolean true are refused for their type: values are not
  // converted to text.
  const Case off[] = {
      {"blank endpoint", with(completeInfo(), "CrashReportingEndpoint", " \t\n ")},
      {"no endpoint", without(completeInfo(), "CrashReportingEndpoint")},
      {"no identifier", without(completeInfo(), "CFBundleIdentifier")},
      {"empty version", with(completeInfo(), "CFBundleShortVersionString", "")},
      {"numeric build", with(completeInfo(), "CFBundleVersion", std::int64_t{212})},
      {"boolean endpoint", with(completeInfo(), "CrashReportingEndpoint", true)},
  };
  for (const auto& c : off) EXPECT_EQ(LiveTelemetryConfiguration::make(&c.info), std::nullopt) << c.name;
  EXPECT_EQ(LiveTelemetryConfiguration::make(nullptr), std::nullopt);
}

TEST(LiveTelemetryConfiguration, TrimsValuesJoinsTheReleaseAndFillsDefaults) {
  auto info = with(completeInfo(), "CrashReportingEndpoint", "  https://key@127.0.0.1:9/api/1/store\n");
  info["CFBundleVersion"] = " 212 ";
  info["MarloEnvironment"] = "   ";  // blank counts as missing
  auto configuration = LiveTelemetryConfiguration::make(&info);
  ASSERT_TRUE(configuration);
  // The release joins identifier, version and build as identifier@version+build. The build was
  // given as " 212 ", so "+212" also shows that trimming comes before joining.
  EXPECT_EQ(*configuration, (LiveTelemetryConfiguration{"https://key@127.0.0.1:9/api/1/store", "com.marlo.live@1.4.0+212",
                                                        "212", "production", "direct", "unknown", 1.0, 0.0, false,
                                                        false, 0.0f}));

  // The same dictionary is changed and read again, so "staging" here replaces the blank value that
  // fell back to "production" above.
  info["MarloEnvironment"] = "staging";
  info["MarloReleaseChannel"] = "beta";
  info["MarloGitCommit"] = "0badc0de";
  configuration = LiveTelemetryConfiguration::make(&info);
  ASSERT_TRUE(configuration);
  EXPECT_EQ(configuration->environment, "staging");
  EXPECT_EQ(configuration->channel, "beta");
  EXPECT_EQ(configuration->gitCommit, "0badc0de");

  // Profiling is configured only for a positive rate.
  EXPECT_EQ(configuration->reporterOptions().profileSessionSampleRate, std::nullopt);
  // The default rate of 0.0 gave no profiling option at all, while 0.25 is passed through. It has
  // an exact binary form, so the equality check is sound.
  configuration->profileSessionSampleRate = 0.25f;
  EXPECT_EQ(configuration->reporterOptions().profileSessionSampleRate, 0.25f);
}

// A fixed profile keeps the expected tags independent of the test machine; its 12 processors and
// 31 GB reappear there as the texts "12" and "31".
LiveHardwareProfile fixedProfile() { return LiveHardwareProfile{"x86_64", "amd", "other", 12, 31}; }

// Each test gets a new fixture, so the facade starts in the off state and the reporter with no
// recorded calls.
class LiveTelemetryFacade : public ::testing::Test {
 protected:
  // The reporter must be declared before telemetry, which is constructed from it; members are
  // built in declaration order and destroyed in reverse.
  crashreporter::RecordingReporter reporter;
  LiveTelemetry telemetry{reporter, &fixedProfile};
  Dictionary info = completeInfo();
};

TEST_F(LiveTelemetryFacade, StartsOnceWithTagsAndTheLaunchBreadcrumb) {
  telemetry.start(&info);
  // The second start with the same dictionary must change nothing: one start and one breadcrumb
  // are expected below.
  telemetry.start(&info);
  ASSERT_TRUE(telemetry.isStarted());

  const auto starts = reporter.starts();
  ASSERT_EQ(starts.size(), 1u);
  const auto& options = starts[0];
  EXPECT_EQ(options.endpoint, "https://key@127.0.0.1:9/api/1/store");
  EXPECT_EQ(options.releaseName, "com.marlo.live@1.4.0+212");
  EXPECT_EQ(options.distribution, "212");
  EXPECT_EQ(options.environment, "production");
  EXPECT_EQ(options.maxBreadcrumbs, 200u);
  EXPECT_EQ(options.maxCachedReports, 100u);
  EXPECT_FALSE(options.sendsDefaultPII);
  EXPECT_EQ(options.profileSessionSampleRate, std::nullopt);

  // Exactly these eight tags are allowed, in key order. The system version is read from the host
  // through the same ProcessInfo call and not written as a literal, so the test does not depend on
  // the installed release.
  EXPECT_THAT(reporter.tags(),
              ElementsAre(Pair("architecture", "x86_64"), Pair("git_commit", "unknown"),
                          Pair("hardware_chip_class", "other"), Pair("hardware_chip_family", "amd"),
                          Pair("hardware_logical_processor_count", "12"), Pair("hardware_memory_gb", "31"),
                          Pair("macos_version", foundation::ProcessInfo::current().operatingSystemVersion()),
                          Pair("release_channel", "direct")));
  const auto breadcrumbs = reporter.breadcrumbs();
  ASSERT_EQ(breadcrumbs.size(), 1u);
  EXPECT_EQ(breadcrumbs[0].level, crashreporter::Level::info);
  EXPECT_EQ(breadcrumbs[0].category, "app.lifecycle");
  EXPECT_EQ(breadcrumbs[0].message, "Marlo Live launched");
  EXPECT_THAT(breadcrumbs[0].data, ElementsAre(Pair("operation", "launch")));
}

TEST_F(LiveTelemetryFacade, EveryCallIsANoOpWhileOff) {
  // A numeric build yields no configuration, so this dictionary is present but cannot start the
  // facade.
  const auto incomplete = with(completeInfo(), "CFBundleVersion", std::int64_t{212});
  // The cast gives both list elements the same type; a bare nullptr beside a Dictionary pointer
  // would leave the list's element type undeducible. The facade is reused for both attempts, so
  // one failed start must not leave it half started for the next.
  for (const Dictionary* attempt : {static_cast<const Dictionary*>(nullptr), &incomplete}) {
    telemetry.start(attempt);
    EXPECT_FALSE(telemetry.isStarted());
    telemetry.capture(LiveTelemetryEvent{"m", LiveTelemetryLevel::error, {"f"}, {{"model_id", "medium"}}});
    telemetry.addBreadcrumb("engine.route", "Audio route rebuild scheduled", {{"route_reason", "x"}});
    telemetry.updateEngineContext(LiveSnapshot{});
    // Callers get a null pointer while telemetry is off, so they must test it before calling
    // finish.
    EXPECT_EQ(telemetry.startTransaction("Start Live Separation", "live.start"), nullptr);
    telemetry.flush(std::chrono::seconds(2));
  }
  // This covers the start itself as well as the later calls: a refused start does not touch the
  // reporter.
  EXPECT_THAT(reporter.calls(), IsEmpty());
}

TEST_F(LiveTelemetryFacade, CaptureSendsTheEventAsItStands) {
  telemetry.start(&info);
  // The key not_allowed is outside the sanitizer's list yet arrives unchanged, so capture applies
  // no filter. Whoever builds an event must sanitize its context first, as engineFailure does.
  const LiveTelemetryContext context{{"model_id", "medium"}, {"not_allowed", "kept as is"}};
  telemetry.capture(LiveTelemetryEvent{"Marlo Live engine failed during start-route", LiveTelemetryLevel::error,
                                       {"live", "engine"}, context});
  telemetry.capture(LiveTelemetryEvent{"tap not destroyed", LiveTelemetryLevel::warning, {}, {}});
  const auto messages = reporter.messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].message, "Marlo Live engine failed during start-route");
  EXPECT_EQ(messages[0].level, crashreporter::Level::error);
  EXPECT_THAT(messages[0].fingerprint, ElementsAre("live", "engine"));
  EXPECT_EQ(messages[0].contextName, "marlo_live");
  EXPECT_EQ(messages[0].context, context);
  EXPECT_EQ(messages[1].level, crashreporter::Level::warning);
}

TEST_F(LiveTelemetryFacade, BreadcrumbDataIsSanitized) {
  telemetry.start(&info);
  // Unlike capture, this call filters its data: device_name is not an allowed key and is dropped,
  // so the name given to a device does not reach the reporter, while route_reason is kept.
  telemetry.addBreadcrumb("engine.route", "Audio route rebuild scheduled",
                          {{"route_reason", "device-changed"}, {"device_name", "Jane's AirPods"}});
  const auto breadcrumbs = reporter.breadcrumbs();
  ASSERT_EQ(breadcrumbs.size(), 2u);  // after the launch breadcrumb
  EXPECT_EQ(breadcrumbs[1].level, crashreporter::Level::info);
  EXPECT_EQ(breadcrumbs[1].category, "engine.route");
  EXPECT_THAT(breadcrumbs[1].data, ElementsAre(Pair("route_reason", "device-changed")));
}

TEST_F(LiveTelemetryFacade, EngineContextLeavesOutWhatIsAbsent) {
  telemetry.start(&info);
  LiveSnapshot snapshot;
  snapshot.phase = LivePhase::checking;
  snapshot.modelID = "karaoke";
  // This is 2^64 - 1, the largest unsigned 64-bit value. Formatting it through a signed type would
  // print -1.
  snapshot.droppedInputFrames = 18'446'744'073'709'551'615ull;
  snapshot.missingFrames = 7;
  snapshot.latencyMeasurementCount = 3;
  telemetry.updateEngineContext(snapshot);
  // The backend, the coverage and the inference times were not set, so their keys are missing
  // altogether and not sent as empty or zero values.
  EXPECT_THAT(reporter.contexts().at("live_engine"),
              ElementsAre(Pair("app_phase", "checking"), Pair("dropped_input_frames", "18446744073709551615"),
                          Pair("latency_measurement_count", "3"), Pair("missing_frames", "7"),
                          Pair("model_id", "karaoke")));

  snapshot.phase = LivePhase::live;
  snapshot.backend = "CPU";
  snapshot.wetCoverage = 1.0;
  // Together with the coverage of 1.0 this checks the number format: whole values keep their
  // fraction as "12.0" and "1.0", and 0.875 is not rounded.
  snapshot.maximumInferenceMs = 12.0;
  snapshot.inferenceP99Ms = 0.875;
  telemetry.updateEngineContext(snapshot);
  // A second update under the same context name shows the new phase beside the counters, which the
  // reused snapshot still holds.
  EXPECT_THAT(reporter.contexts().at("live_engine"),
              ElementsAre(Pair("app_phase", "live"), Pair("backend", "CPU"),
                          Pair("dropped_input_frames", "18446744073709551615"), Pair("inference_max_ms", "12.0"),
                          Pair("inference_p99_ms", "0.875"), Pair("latency_measurement_count", "3"),
                          Pair("missing_frames", "7"), Pair("model_id", "karaoke"), Pair("wet_coverage", "1.0")));
  // The phase and model are also set as tags, in addition to the ones written at start.
  EXPECT_EQ(reporter.tags().at("live_phase"), "live");
  EXPECT_EQ(reporter.tags().at("live_model"), "karaoke");
}

TEST_F(LiveTelemetryFacade, TransactionsFinishOnce) {
  telemetry.start(&info);
  auto transaction = telemetry.startTransaction("Rebuild system audio route", "live.route.rebuild");
  ASSERT_NE(transaction, nullptr);
  transaction->finish();
  // The second finish must be ignored, so the recorded count stays at 1.
  transaction->finish();
  {
    // The inner scope releases the handle without finish. The transaction stays recorded at index
    // 1 with a count of 0, so letting go of the handle does not finish it; callers have to do that
    // themselves.
    auto dropped = telemetry.startTransaction("Start Live Separation", "live.start");
  }  // released unfinished
  const auto transactions = reporter.transactions();
  ASSERT_EQ(transactions.size(), 2u);
  EXPECT_EQ(transactions[0].name, "Rebuild system audio route");
  EXPECT_EQ(transactions[0].operation, "live.route.rebuild");
  EXPECT_EQ(transactions[0].finishCount, 1);
  EXPECT_EQ(transactions[1].finishCount, 0);

  telemetry.flush(std::chrono::seconds(2));
  // The timeout is passed on unchanged: two seconds compare equal to 2000 milliseconds.
  EXPECT_THAT(reporter.flushes(), ElementsAre(std::chrono::milliseconds(2000)));
}

}  // namespace
}  // namespace marlo
