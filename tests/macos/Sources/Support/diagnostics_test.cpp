// The diagnostics status file: the switch, the record, where it goes and what it refuses, and
// the snapshot encoder's second field set.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>

#include "Support/LiveDiagnostics.h"
#include "Support/LiveSnapshotJson.h"
#include "test_dir.h"

namespace marlo {
namespace {

// Writes on the caller's thread, so a test reads the file as soon as write() returns.
struct InlineRunner final : dispatch::Runner {
  void run(std::string, dispatch::Priority, dispatch::Job job) override { job(); }
};

using ::testing::ElementsAre;
namespace fs = std::filesystem;

// The default nlohmann::json sorts its keys, which would hide the order in which the encoder wrote
// them.
std::vector<std::string> keysInFileOrder(const std::string& text) {
  // ordered_json keeps the order in which the keys appear in the text.
  const auto object = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

// A missing file gives an empty string, which the JSON parser then rejects with an exception, so a
// record that was not written cannot pass unnoticed.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Sets all 43 fields that the encoder can write, so the key counts in the tests below depend on
// this list. A new snapshot field needs a value here and a new count there.
LiveSnapshot fullSnapshot() {
  LiveSnapshot s;
  s.phase = LivePhase::live;
  s.modelID = "medium";
  s.status = "Live separation is active";
  s.backend = "CPU";
  s.estimatedTotalLatencyMs = 412.5;
  s.modelAlignmentMs = 46.4;
  s.playoutBufferMs = 20.0;
  s.deviceLatencyMs = 11.6;
  s.wetCoverage = 0.998;
  // The largest 64-bit unsigned value: it does not fit a signed integer, and a double would round
  // it.
  s.droppedInputFrames = 18'446'744'073'709'551'615ull;  // stays unsigned
  s.missingFrames = 12;
  s.errorMessage = "Session error";
  s.pitchShiftSemitones = -2;
  s.pitchShiftProvider = "none";
  s.pitchShiftLatencyMs = 5.0;
  s.chunkMode = "chunk16X";
  s.initialChunkMode = "chunk32X";
  s.failureCode = LiveFailureCode::unknown;
  s.compatibility = 1;
  s.capturedFrames = 441000;
  s.performanceSamples = 40;
  s.performanceRequiredSamples = 40;
  s.inferenceWindowFrames = 4096;
  s.inferenceMs = 30.5;
  s.maximumInferenceMs = 41.0;
  s.inferenceBudgetMs = 92.9;
  s.liveDelayMs = 420.0;
  s.measuredRouteLatencyMs = 12.0;
  s.outputPeakDBFS = -6.5;
  s.latencyMeasurementCount = 9;
  s.inferenceP99Ms = 38.25;
  s.isAdapting = true;
  // The last value stays empty on purpose: the encoder test expects no key for it, and later fills
  // it with NaN.
  s.lastChunkAdaptation = LiveChunkAdaptation{LiveChunkMode::chunk32X, LiveChunkMode::chunk16X,
                                              LiveChunkAdaptationReason::performance, 95.0, std::nullopt};
  s.audioDisposition = LiveAudioDisposition::separated;
  s.playbackEpoch = 3;
  s.retainedLeadFrames = 2048;
  s.scheduledLeadFrames = 1024;
  s.underrunReason = "none";
  s.calibrationWarmupOutputs = 2;
  s.calibrationMeasuredOutputs = 8;
  s.calibrationMeanUtilization = 0.5;
  s.calibrationMaximumUtilization = 0.75;
  // The two identifiers keep their defaults, which the encoder test compares as text.
  LiveContinuityEvent event;
  event.kind = LiveContinuityEventKind::recovered;
  event.reason = LiveContinuityReason::outputUnderrun;
  event.durationMilliseconds = 1234;
  s.continuityEvent = event;
  return s;
}

TEST(LiveDiagnostics, OnlyTheExactArgumentEnablesIt) {
  // The whole argument must match, including case and spaces, but its position is free. The row
  // with the option as the only element shows that the first argument is not skipped as a program
  // name.
  const std::pair<std::vector<std::string>, bool> cases[] = {
      {{"MarloLiveMacOS", "--diagnostics"}, true},
      {{"MarloLiveMacOS", "--autostart", "--diagnostics", "--model", "karaoke"}, true},
      {{"--diagnostics"}, true},
      {{"MarloLiveMacOS", "-diagnostics"}, false},
      {{"MarloLiveMacOS", "--diagnostics=1"}, false},
      {{"MarloLiveMacOS", "--Diagnostics"}, false},
      {{"MarloLiveMacOS", " --diagnostics"}, false},
      {{"MarloLiveMacOS"}, false},
      {{}, false},
  };
  for (const auto& [arguments, enabled] : cases)
    EXPECT_EQ(LiveDiagnostics::isRequested(arguments), enabled) << ::testing::PrintToString(arguments);
  // This test binary is not started with the option.
  EXPECT_FALSE(LiveDiagnostics::shared().isEnabled());
}

// Gives each test a private data folder, temporary folder and clock. A test sets the members first
// and then calls diagnostics(); the object it gets back refers to this fixture through the
// callbacks and the clock pointer, so it must not outlive the test.
class LiveDiagnosticsFile : public ::testing::Test {
 protected:
  // Declared before the two paths that are built from it.
  TestDir dir;
  foundation::ManualWallClock clock;
  fs::path dataHome = dir.path() / "data";
  fs::path temporary = dir.path() / "tmp";
  // When false, the application support callback returns nothing, which sends the record to the
  // temporary folder.
  bool hasDataHome = true;
  // Copied into the environment by diagnostics(), so a change affects only objects made
  // afterwards. It stays empty unless a test wants the folder's owner compared with another user.
  std::optional<uid_t> owner;

  LiveDiagnostics diagnostics(bool enabled = true) {
    // Only the temporary folder is made here. dataHome is left missing, so a test can tell from
    // its existence whether anything was written.
    fs::create_directories(temporary);
    LiveDiagnostics::Environment environment;
    environment.applicationSupportFolder = [this]() -> std::optional<fs::path> {
      if (!hasDataHome) return std::nullopt;
      return dataHome;
    };
    environment.temporaryFolder = [this] { return temporary; };
    environment.clock = &clock;
    environment.owner = owner;
    environment.runner = std::make_shared<InlineRunner>();
    return LiveDiagnostics(enabled, environment);
  }
  fs::path statusFile() const { return (hasDataHome ? dataHome : temporary) / "MarloLiveMacOS" / "status.json"; }
};

// A default snapshot has no optional values, and these are left out instead of being written as
// null. What remains is 17 fields plus the timestamp. ElementsAre checks the order as well as the
// names.
TEST_F(LiveDiagnosticsFile, AMinimalSnapshotWritesExactlyTheEighteenKeysInOrder) {
  const auto d = diagnostics();
  EXPECT_EQ(d.statusURL(), statusFile());
  d.write(LiveSnapshot{});
  const auto text = readFile(statusFile());
  EXPECT_THAT(keysInFileOrder(text),
              ElementsAre("audioDisposition", "calibrationMeasuredOutputs", "calibrationWarmupOutputs",
                          "capturedFrames", "droppedInputFrames", "inferenceWindowFrames", "latencyMeasurementCount",
                          "missingFrames", "modelID", "performanceRequiredSamples", "performanceSamples", "phase",
                          "pitchShiftSemitones", "playbackEpoch", "retainedLeadFrames", "scheduledLeadFrames",
                          "status", "timestamp"));
  const auto json = nlohmann::json::parse(text);
  EXPECT_EQ(json["phase"], "off");
  EXPECT_EQ(json["audioDisposition"], "system");
  EXPECT_EQ(json["timestamp"].get<double>(), 1'767'225'600.0);  // the clock's time, in seconds
  EXPECT_NE(text.find("\n  \"audioDisposition\": \"system\",\n"), std::string::npos) << text;  // pretty-printed
  // The folder is private.
  struct stat st {};
  ASSERT_EQ(::stat(statusFile().parent_path().c_str(), &st), 0);
  // The mask removes the file type bits and leaves the permissions, which must give access to the
  // owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(LiveDiagnosticsFile, AFullSnapshotWritesThirtyEightKeysWithTheirTypes) {
  // A quarter of a second is exact in binary, so the timestamp can be compared below without a
  // tolerance.
  clock.advance(std::chrono::milliseconds(250));
  diagnostics().write(fullSnapshot());
  const auto text = readFile(statusFile());
  const auto json = nlohmann::json::parse(text);
  const auto keys = keysInFileOrder(text);
  // Of the 43 fields six are left out and the timestamp is added: 43 - 6 + 1 = 38.
  EXPECT_EQ(keys.size(), 38u);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  for (const char* excluded : {"initialChunkMode", "compatibility", "inferenceBudgetMs", "isAdapting",
                               "lastChunkAdaptation", "continuityEvent"})
    EXPECT_FALSE(json.contains(excluded)) << excluded;
  // The parser keeps a whole number above the signed range as unsigned. A value written as a
  // floating-point or negative number would fail here.
  EXPECT_TRUE(json["droppedInputFrames"].is_number_unsigned());
  EXPECT_EQ(json["droppedInputFrames"].get<std::uint64_t>(), 18'446'744'073'709'551'615ull);
  EXPECT_EQ(json["pitchShiftSemitones"].get<std::int64_t>(), -2);
  EXPECT_EQ(json["failureCode"], "unknown");
  EXPECT_EQ(json["phase"], "live");
  EXPECT_EQ(json["audioDisposition"], "separated");
  EXPECT_EQ(json["outputPeakDBFS"].get<double>(), -6.5);
  EXPECT_EQ(json["timestamp"].get<double>(), 1'767'225'600.25);
}

// JSON has no form for infinity or NaN. One such value drops the whole record, so the file keeps
// the last good snapshot instead of a partial one.
TEST_F(LiveDiagnosticsFile, ANonFiniteNumberSkipsTheSnapshot) {
  const auto d = diagnostics();
  LiveSnapshot first;
  first.status = "first";
  d.write(first);
  for (double bad : {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                     std::numeric_limits<double>::quiet_NaN()}) {
    auto snapshot = fullSnapshot();
    snapshot.outputPeakDBFS = bad;
    d.write(snapshot);
    // "first" was written before the loop, so finding it again shows that the refused write
    // neither replaced nor emptied the file.
    EXPECT_EQ(nlohmann::json::parse(readFile(statusFile()))["status"], "first");
  }
  // Fields the record leaves out do not matter.
  auto snapshot = fullSnapshot();
  // This field belongs only to the full field set, so its infinity must not hold back the record.
  snapshot.inferenceBudgetMs = std::numeric_limits<double>::infinity();
  d.write(snapshot);
  EXPECT_EQ(nlohmann::json::parse(readFile(statusFile()))["status"], "Live separation is active");
}

TEST_F(LiveDiagnosticsFile, BrokenUtf8IsReplacedNotThrown) {
  LiveSnapshot snapshot;
  // The first two bytes of a three-byte sequence. Together they become one replacement character,
  // EF BF BD, not one for each byte.
  snapshot.status = "cut \xE2\x82";
  // Neither byte can occur in UTF-8. The result is not compared; it is enough that the record is
  // written and parses.
  snapshot.errorMessage = std::string("\xFF\xFE", 2);
  diagnostics().write(snapshot);
  const auto json = nlohmann::json::parse(readFile(statusFile()));
  EXPECT_EQ(json["status"], "cut \xEF\xBF\xBD");
}

TEST_F(LiveDiagnosticsFile, WithoutTheOptionNothingIsCreated) {
  // The snapshot is a full and valid one, so only the disabled switch can be the reason that no
  // folder appears.
  diagnostics(false).write(fullSnapshot());
  EXPECT_FALSE(fs::exists(dataHome));
  EXPECT_FALSE(fs::exists(temporary / "MarloLiveMacOS"));
}

TEST_F(LiveDiagnosticsFile, FallsBackToAPrivateFolderInTheTemporaryFolder) {
  hasDataHome = false;
  const auto d = diagnostics();
  EXPECT_EQ(d.statusURL(), temporary / "MarloLiveMacOS" / "status.json");
  d.write(LiveSnapshot{});
  EXPECT_TRUE(fs::is_regular_file(temporary / "MarloLiveMacOS" / "status.json"));
  EXPECT_FALSE(fs::exists(dataHome));
}

// Three obstacles stand in turn at the path where the fallback folder belongs, and each write must
// leave them empty. A refusal is silent: write() reports nothing, so only the folder's content can
// be checked.
TEST_F(LiveDiagnosticsFile, APlantedFolderOrLinkGetsNothing) {
  hasDataHome = false;
  fs::create_directories(temporary);
  const auto planted = temporary / "MarloLiveMacOS";
  const auto elsewhere = dir.path() / "elsewhere";

  // Another user's link to a folder of theirs.
  fs::create_directories(elsewhere);
  // The target is an ordinary folder made by this user, so following the link would succeed and
  // leave a file in it.
  fs::create_directory_symlink(elsewhere, planted);
  diagnostics().write(LiveSnapshot{});
  EXPECT_TRUE(fs::is_empty(elsewhere));

  // Another user's folder: made with chown where the test runs as root, otherwise by asking
  // for another owner than the one that made it.
  fs::remove(planted);
  // The mode is set to 0700 next, so the permissions are right and the owner is the only thing
  // left to refuse.
  fs::create_directory(planted);
  ::chmod(planted.c_str(), 0700);
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(planted.c_str(), 65534, 65534), 0);
  } else {
    // Without root the folder cannot be given away, so the expected owner is moved instead: the
    // folder belongs to the effective user, and the object asks for that number plus one.
    owner = ::geteuid() + 1;
  }
  diagnostics().write(LiveSnapshot{});
  EXPECT_TRUE(fs::is_empty(planted));

  // Our own folder, but writable by others.
  if (::geteuid() == 0) {
    // Undoes the earlier chown, so that the owner is right again and only the mode can cause the
    // refusal.
    ASSERT_EQ(::chown(planted.c_str(), 0, 0), 0);
  }
  // Back to the default owner for the last case. The mode is then set with chmod because the
  // process's umask could take bits away from a mode given at creation.
  owner.reset();
  ::chmod(planted.c_str(), 0777);
  diagnostics().write(LiveSnapshot{});
  EXPECT_TRUE(fs::is_empty(planted));
}

TEST(LiveSnapshotJson, AllFieldsGivesFortyThreeKeysOnOneLine) {
  // No time is passed, so the 43 keys are exactly the fields that fullSnapshot sets, without a
  // timestamp.
  const auto text = encodeLiveSnapshotJson(fullSnapshot(), LiveSnapshotFields::all, LiveJsonLayout::singleLine,
                                           std::nullopt);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->find('\n'), std::string::npos);
  const auto json = nlohmann::json::parse(*text);
  EXPECT_EQ(json.size(), 43u);
  EXPECT_EQ(json["initialChunkMode"], "chunk32X");
  EXPECT_EQ(json["compatibility"], 1);
  EXPECT_EQ(json["isAdapting"], true);
  // Objects compare by content, not by order. The four keys also show that the empty budget is
  // left out instead of being written as null.
  EXPECT_EQ(json["lastChunkAdaptation"],
            nlohmann::json({{"from", "chunk32X"}, {"to", "chunk16X"}, {"reason", "performance"}, {"inferenceP99Ms", 95.0}}));
  EXPECT_EQ(json["continuityEvent"],
            nlohmann::json({{"eventID", "00000000-0000-0000-0000-000000000000"},
                            {"incidentID", "00000000-0000-0000-0000-000000000000"},
                            {"kind", "recovered"},
                            {"reason", "output_underrun"},
                            {"durationMilliseconds", 1234}}));

  // A non-finite number inside a nested value is refused as well.
  auto snapshot = fullSnapshot();
  // The same snapshot is then encoded twice: the full set contains the nested value and gives
  // nothing, while the diagnostics record leaves it out and succeeds.
  snapshot.lastChunkAdaptation->inferenceBudgetMs = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(encodeLiveSnapshotJson(snapshot, LiveSnapshotFields::all, LiveJsonLayout::singleLine, std::nullopt),
            std::nullopt);
  EXPECT_TRUE(encodeLiveSnapshotJson(snapshot, LiveSnapshotFields::diagnosticsRecord, LiveJsonLayout::singleLine,
                                     std::nullopt));
}

TEST(LiveSnapshotJson, HostTimeIsWrittenBesideTheFieldsWhenGiven) {
  const auto text = encodeLiveSnapshotJson(fullSnapshot(), LiveSnapshotFields::all, LiveJsonLayout::singleLine,
                                           std::nullopt, std::uint64_t{18'446'744'073'709'551'615u});
  ASSERT_TRUE(text);
  const auto json = nlohmann::json::parse(*text);
  // The 43 fields plus hostTimeNs. The largest 64-bit value shows that the time is not passed
  // through a double or a signed integer.
  EXPECT_EQ(json.size(), 44u);
  EXPECT_EQ(json["hostTimeNs"].get<std::uint64_t>(), 18'446'744'073'709'551'615u);
}

}  // namespace
}  // namespace marlo
