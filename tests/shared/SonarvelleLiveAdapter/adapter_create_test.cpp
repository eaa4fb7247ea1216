// Adapter creation, calibration and priming over the scripted separator, on virtual time.
#include "adapter_internal.h"
#include "adapter_ptr.h"
#include "fake_test_support.h"

#include <MarloLiveCore.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>

namespace {

using fake_sonarvelle::ScenarioFile;
using fake_sonarvelle::TempFile;

// The position in this list is the stem index that the adapter stores in its slots. There is no
// instrumental stem, so "other" has index 3 but belongs in slot 4.
const std::vector<std::string> kFourStems = {"stems=vocals,drums,bass,other"};

// Result of one creation attempt: an owned adapter with an empty error, or a null adapter with the
// message.
struct Created {
  AdapterPtr adapter;
  std::string error;
};

// Runs a calibrated creation with defaults that succeed for a four-stem scenario, so a test spells
// out only the arguments it is about. The returned adapter is released with the Created value.
Created create(const char* path, uint32_t rate = 44100, const char* mode = "chunk64X",
               uint32_t type = 0, const SonarvelleCalibrationPolicy* policy = nullptr) {
  // Prefilled so that a failure that wrote no message would show up as "untouched" instead of as
  // an empty string.
  char error[512] = "untouched";
  Created c;
  c.adapter.reset(
      sonarvelle_live_create_calibrated(path, rate, mode, type, policy, error, sizeof error));
  if (!c.adapter) c.error = error;
  return c;
}

class AdapterCreate : public ::testing::Test {
 protected:
  // As a fixture member it is built before the test body and outlives the adapters held there, so
  // creation and release both run under it.
  fake_sonarvelle::VirtualTime time_;
};

// Several rows break more than one rule at once, and the message they expect shows which check
// comes first. Reordering the checks in the adapter therefore fails here even if each check still
// works.
TEST_F(AdapterCreate, FailuresReportTheirMessageInCheckOrder) {
  const ScenarioFile four(kFourStems);
  const ScenarioFile karaoke_stems({"stems=vocals,residual"});
  const ScenarioFile no_vocals({"stems=drums,bass,other"});
  const ScenarioFile mono({"channels=1", "stems=vocals,drums,bass,other"});
  const ScenarioFile init_error({"init_error=no backend", "stems=vocals,drums,bass,other"});
  // Run 2 lies within the three calibration runs of the default policy, so this failure is
  // reported as a calibration failure and not as a priming one.
  const ScenarioFile run_fails({"stems=vocals,drums,bass,other", "fail_runs=2"});
  const ScenarioFile nan_out({"stems=vocals,drums,bass,other", "nan=1"});
  const ScenarioFile never({"stems=vocals,drums,bass,other", "silent_chunks=-1"});
  // Default policy: calibration runs chunks 1..3, priming starts with chunk 4.
  const ScenarioFile prime_fails({"stems=vocals,drums,bass,other", "fail_runs=4"});
  const TempFile empty("");
  // 20 + 13 = 33 outputs, one above the largest total that is accepted;
  // CalibrationSummaryOnVirtualTime shows 20 + 12 = 32 passing.
  const SonarvelleCalibrationPolicy too_many{20, 13, 0.0, 0.0};

  struct Row {
    const char* what;
    const char* path;
    uint32_t rate;
    const char* mode;
    uint32_t type;
    const SonarvelleCalibrationPolicy* policy;
    std::string message;
  };
  const std::string missing = "/nonexistent/marlo/model.crypt";
  // The first row has a bad rate, type, path and mode together and must report the rate. Later
  // rows repair one argument at a time: the type is reported next, then the path, then the file,
  // and the mode only once the file has been read as non-empty.
  const Row rows[] = {
      {"rate before everything", nullptr, 0, "bogus", 7, nullptr,
       "Sonarvelle input sample rate is invalid"},
      {"type before the path", nullptr, 44100, "bogus", 2, nullptr,
       "Sonarvelle separation type is invalid"},
      {"null path", nullptr, 44100, "bogus", 0, nullptr, "Sonarvelle model path is empty"},
      {"empty path", "", 44100, "chunk64X", 0, nullptr, "Sonarvelle model path is empty"},
      {"missing file", missing.c_str(), 44100, "bogus", 0, nullptr,
       "Unable to open Sonarvelle model: " + missing},
      {"empty file", empty.path(), 44100, "bogus", 0, nullptr, "Sonarvelle model is empty"},
      {"mode is case-sensitive", four.path(), 44100, "chunk64x", 0, nullptr,
       "Unknown Sonarvelle chunk mode: chunk64x"},
      {"separator error", init_error.path(), 44100, "chunk64X", 0, nullptr,
       "Sonarvelle initialization failed: no backend"},
      {"mono model", mono.path(), 44100, "chunk64X", 0, nullptr, "Sonarvelle model is not stereo"},
      {"karaoke stems for four stems", karaoke_stems.path(), 44100, "chunk64X", 0, nullptr,
       "Sonarvelle model is missing a required product stem"},
      {"karaoke without vocals", no_vocals.path(), 44100, "chunk64X", 1, nullptr,
       "Sonarvelle model is missing a required product stem"},
      {"policy asks 33 outputs", four.path(), 44100, "chunk64X", 0, &too_many,
       "Sonarvelle calibration requests too many output samples"},
      {"calibration call fails", run_fails.path(), 44100, "chunk64X", 0, nullptr,
       "Sonarvelle calibration inference failed"},
      {"calibration output NaN", nan_out.path(), 44100, "chunk64X", 0, nullptr,
       "Sonarvelle calibration returned invalid stem output"},
      {"never producing", never.path(), 44100, "chunk64X", 0, nullptr,
       "Sonarvelle calibration did not produce enough output"},
      {"priming call fails", prime_fails.path(), 44100, "chunk64X", 0, nullptr,
       "Sonarvelle silence prime failed"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const Created c = create(row.path, row.rate, row.mode, row.type, row.policy);
    EXPECT_EQ(c.adapter, nullptr);
    EXPECT_EQ(c.error, row.message);
  }
  // Every separator that was built was released again.
  EXPECT_EQ(fake_sonarvelle::live_instances(), 0);
}

// Calibration must give up on a separator that yields nothing. With 3 warm-up and 4 measured
// outputs requested, it stops after 3 + 4 + 32 = 39 calls instead of looping forever.
TEST_F(AdapterCreate, NeverProducingSeparatorGetsExactlyThePolicyPlus32Calls) {
  const ScenarioFile never({"stems=vocals,drums,bass,other", "silent_chunks=-1"});
  const SonarvelleCalibrationPolicy policy{3, 4, 0.0, 0.0};
  EXPECT_EQ(create(never.path(), 44100, nullptr, 0, &policy).error,
            "Sonarvelle calibration did not produce enough output");
  EXPECT_EQ(fake_sonarvelle::process_calls(), 3u + 4u + 32u);
}

TEST_F(AdapterCreate, ErrorBufferIsCutAndNulTerminated) {
  // A buffer of one byte has room for the NUL only, so the message is lost but the string is still
  // valid.
  char one[1] = {'x'};
  EXPECT_EQ(sonarvelle_live_create("", 44100, nullptr, 0, one, sizeof one), nullptr);
  EXPECT_EQ(one[0], '\0');
  // Six bytes hold the first five characters of "Sonarvelle model path is empty" and the NUL.
  char six[6];
  EXPECT_EQ(sonarvelle_live_create("", 44100, nullptr, 0, six, sizeof six), nullptr);
  EXPECT_STREQ(six, "Sonar");
  // A null buffer must not be written even when a non-zero size comes with it, and a size of 0
  // must leave a real buffer as it was.
  EXPECT_EQ(sonarvelle_live_create("", 44100, nullptr, 0, nullptr, 100), nullptr);
  char kept[4] = "abc";
  EXPECT_EQ(sonarvelle_live_create("", 44100, nullptr, 0, kept, 0), nullptr);
  EXPECT_STREQ(kept, "abc");
}

// The separator takes the size as a 32-bit unsigned, and 0xFFFFFFFF would select its clone form.
TEST_F(AdapterCreate, ModelsTooLargeForTheSeparatorAreRefusedUnread) {
  // Cut to 32 bits, these sizes become 0xFFFFFFFF, 0 and 100. The last would look like a plausible
  // small model, so the check has to be made on the full 64-bit size.
  for (const off_t size : {off_t{0xFFFFFFFF}, off_t{0x100000000}, off_t{0x100000064}}) {
    SCOPED_TRACE(size);
    // The content is a valid scenario, so the refusal can come only from the size.
    const TempFile sparse("FAKE1\nstems=vocals,drums,bass,other\n");
    const int fd = ::open(sparse.path(), O_WRONLY);
    ASSERT_GE(fd, 0);
    // Extends the file without writing its data, so the test does not need 4 GiB of disk on file
    // systems with sparse files.
    ASSERT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
    EXPECT_EQ(create(sparse.path()).error, "Unable to read the complete Sonarvelle model");
  }
  // The refusal has to come before the separator is built, not from its constructor.
  EXPECT_TRUE(fake_sonarvelle::constructions().empty());
}

TEST_F(AdapterCreate, OptionWordFollowsModeAndType) {
  // Contains the stems of both separation types, so one model serves each row twice.
  const ScenarioFile both({"stems=vocals,drums,bass,other,instrumental"});
  struct Row {
    const char* mode;
    uint32_t four_stems;
    uint32_t karaoke;
  };
  // Within a type the rows differ by one bit, 16 times the chunk factor: chunk2X adds 0x20 to the
  // 0x014 of chunkNormal, and chunk64X adds 0x400. Karaoke adds 0x1800 to every word, for example
  // 0x094 becomes 0x1894. A null or empty mode means chunk64X.
  const Row rows[] = {
      {nullptr, 0x414, 0x1C14},    {"", 0x414, 0x1C14},         {"chunk64X", 0x414, 0x1C14},
      {"chunk32X", 0x214, 0x1A14}, {"chunk16X", 0x114, 0x1914}, {"chunk8X", 0x094, 0x1894},
      {"chunk4X", 0x054, 0x1854},  {"chunk2X", 0x034, 0x1834},  {"chunkNormal", 0x014, 0x1814},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.mode ? row.mode : "(null)");
    for (const uint32_t type : {0u, 1u}) {
      ASSERT_NE(create(both.path(), 48000, row.mode, type).adapter, nullptr);
      // The last entry is the separator that the line above has just built; its adapter is already
      // released, but the record remains.
      const auto made = fake_sonarvelle::constructions().back();
      EXPECT_EQ(made.options, type == 0 ? row.four_stems : row.karaoke);
      EXPECT_EQ(made.input_rate, 48000u);
    }
  }
}

// 64 kHz model and host, 64X chunks of 640 frames (10 ms): every output of 5 virtual ms costs
// exactly half its audio time; the first call's window is the whole chunk (640 ms).
const std::vector<std::string> kTimed = {"stems=vocals,drums,bass,other", "rate=64000",
                                         "chunk=40960", "cost_ms=5", "ctor_ms=40"};

// Utilization is processing time divided by the audio time of the window. A steady window of 640
// frames at 64 kHz lasts 10 ms, so a cost of 5 ms gives 0.5.
TEST_F(AdapterCreate, CalibrationSummaryOnVirtualTime) {
  const ScenarioFile timed(kTimed);
  const double inf = std::numeric_limits<double>::infinity();
  struct Row {
    const char* what;
    SonarvelleCalibrationPolicy policy;
    uint32_t warmup, measured, passed;
    double mean_utilization, max_utilization;
  };
  const double first = 5.0 / 640.0;  // the chunk-sized first window
  // Limits are compared inclusively, and limits of zero, below zero or NaN count as no limit.
  // Without warm-up the long first window enters the mean: (0.0078125 + 0.5) / 2 = 0.25390625,
  // which passes the limit of 0.3. With one warm-up output that window is left out and the mean is
  // 0.5.
  const Row rows[] = {
      {"default: first output warms up", {1, 2, inf, inf}, 1, 2, 1, 0.5, 0.5},
      {"limits met with equality pass", {1, 2, 0.5, 0.5}, 1, 2, 1, 0.5, 0.5},
      {"mean above its limit", {1, 2, 0.49, inf}, 1, 2, 0, 0.5, 0.5},
      {"peak above its limit", {1, 2, inf, 0.49}, 1, 2, 0, 0.5, 0.5},
      {"no warm-up measures the first", {0, 2, 0.3, 0.5}, 0, 2, 1, (first + 0.5) / 2, 0.5},
      {"clamped: 31 warm-up, 0 measured becomes 1, limits open",
       {31, 0, 0.0, std::nan("")},
       31,
       1,
       1,
       0.5,
       0.5},
      {"20 + 12 is allowed", {20, 12, -1.0, 0.0}, 20, 12, 1, 0.5, 0.5},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const Created c = create(timed.path(), 64000, "chunk64X", 0, &row.policy);
    // Exceeding a limit is not a creation error: rows that expect passed = 0 still get a usable
    // adapter, and the caller has to read the summary.
    ASSERT_NE(c.adapter, nullptr) << c.error;
    const SonarvelleCalibrationSummary s = sonarvelle_live_calibration_summary(c.adapter.get());
    EXPECT_EQ(s.warmup_outputs, row.warmup);
    EXPECT_EQ(s.measured_outputs, row.measured);
    EXPECT_EQ(s.produced_outputs, row.warmup + row.measured);
    EXPECT_EQ(s.passed, row.passed);
    EXPECT_DOUBLE_EQ(s.mean_utilization, row.mean_utilization);
    EXPECT_DOUBLE_EQ(s.max_utilization, row.max_utilization);
    EXPECT_DOUBLE_EQ(s.max_process_ms, 5.0);
    EXPECT_DOUBLE_EQ(s.mean_process_ms, 5.0);
    EXPECT_DOUBLE_EQ(sonarvelle_live_calibrated_process_ms(c.adapter.get()), 5.0);
  }
}

TEST_F(AdapterCreate, PrimingLeavesTheSteadyWindowAndMeasuresAlignment) {
  const ScenarioFile timed(kTimed);
  const Created c = create(timed.path(), 64000, "chunk64X", 0);
  ASSERT_NE(c.adapter, nullptr) << c.error;
  SonarvelleLiveAdapter* a = c.adapter.get();
  // Priming restarted the stream: windows 40960, 640, 640 gave 3 x 640 frames.
  EXPECT_EQ(sonarvelle_live_frames_needed(a), 640u);
  EXPECT_EQ(sonarvelle_live_steady_state_frames(a), 640u);
  // Frames taken in minus frames given out during priming: 40960 + 640 + 640 = 42240 in and 3 x
  // 640 = 1920 out. The remaining 40320 frames at 64 kHz are 630 ms.
  EXPECT_DOUBLE_EQ(sonarvelle_live_model_alignment_ms(a), (42240.0 - 1920.0) / 64000.0 * 1000.0);
  EXPECT_EQ(sonarvelle_live_output_sample_rate(a), 64000u);
  // Constructor 40 ms + three calibration chunks + three priming chunks of 5 ms each.
  EXPECT_EQ(sonarvelle_live_warmup_ms(a), 70u);
  // Slots: vocals, drums, bass, (no instrumental), other.
  EXPECT_EQ(a->stem_slots[0], 0);
  EXPECT_EQ(a->stem_slots[1], 1);
  EXPECT_EQ(a->stem_slots[2], 2);
  // -1 marks a slot for which the model has no stem.
  EXPECT_EQ(a->stem_slots[3], -1);
  EXPECT_EQ(a->stem_slots[4], 3);
}

// Matching is case-sensitive, and unknown, empty and null names get no slot. "residual" and
// "instrumental" share slot 3, so a model with both needs the rule that the later index wins.
TEST(AdapterStemSlots, NamesMapExactlyAndTheLaterIndexWins) {
  struct Row {
    const char* name;
    int slot;
  };
  const Row rows[] = {{"vocals", 0},       {"drums", 1}, {"bass", 2},    {"residual", 3},
                      {"instrumental", 3}, {"other", 4}, {"Vocals", -1}, {"", -1},
                      {nullptr, -1}};
  for (const Row& row : rows) EXPECT_EQ(live::stem_slot_of(row.name), row.slot) << row.name;

  // Declared before the adapter so that it is destroyed after it; this test has no fixture to hold
  // it.
  fake_sonarvelle::VirtualTime time;
  // A null stem name in the middle must be skipped without shifting the indices of the stems after
  // it.
  const ScenarioFile twice({"stems=vocals,instrumental,<null>,vocals"});
  const Created c = create(twice.path(), 44100, "chunk64X", 1);
  ASSERT_NE(c.adapter, nullptr) << c.error;
  EXPECT_EQ(c.adapter->stem_slots[0], 3);  // the second "vocals"
  EXPECT_EQ(c.adapter->stem_slots[3], 4);  // "residual" (index 4) after "instrumental" (1)
}

// Getters return zero for a null adapter, the backend copy gives an empty string, and reset and
// destroy do nothing, so callers may use them after a failed creation.
TEST(AdapterAccessors, NullAdapterAndBackendCopies) {
  EXPECT_EQ(sonarvelle_live_frames_needed(nullptr), 0u);
  EXPECT_EQ(sonarvelle_live_steady_state_frames(nullptr), 0u);
  EXPECT_EQ(sonarvelle_live_output_sample_rate(nullptr), 0u);
  EXPECT_EQ(sonarvelle_live_warmup_ms(nullptr), 0u);
  EXPECT_EQ(sonarvelle_live_calibrated_process_ms(nullptr), 0.0);
  EXPECT_EQ(sonarvelle_live_model_alignment_ms(nullptr), 0.0);
  EXPECT_EQ(sonarvelle_live_calibration_summary(nullptr).produced_outputs, 0u);
  char name[8] = "x";
  sonarvelle_live_backend(nullptr, name, sizeof name);
  EXPECT_STREQ(name, "");
  sonarvelle_live_reset(nullptr);
  sonarvelle_live_destroy(nullptr);

  fake_sonarvelle::VirtualTime time;
  const ScenarioFile coreml({"stems=vocals,drums,bass,other", "backend=CoreML CPU"});
  const ScenarioFile unnamed({"stems=vocals,drums,bass,other", "backend=<null>"});
  const Created a = create(coreml.path());
  const Created b = create(unnamed.path());
  ASSERT_TRUE(a.adapter && b.adapter);
  char four[4];
  sonarvelle_live_backend(a.adapter.get(), four, sizeof four);
  // Four bytes hold three characters and the NUL, the same cutting rule as for error messages.
  EXPECT_STREQ(four, "Cor");
  char kept[4] = "abc";
  sonarvelle_live_backend(a.adapter.get(), kept, 0);
  EXPECT_STREQ(kept, "abc");
  sonarvelle_live_backend(b.adapter.get(), name, sizeof name);
  // A separator without a backend name is reported as "unknown", which with its NUL fills the
  // eight bytes exactly.
  EXPECT_STREQ(name, "unknown");
}

}  // namespace
