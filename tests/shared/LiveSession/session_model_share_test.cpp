// A session's search across chunk modes loads the model once: each mode tried is a clone of
// the loaded separator, so only calibration is paid per mode while the system audio is muted.
#include "session_harness.h"

#include <adapter_model.h>

#include <filesystem>

namespace {

using session_test::default_scenario;
using session_test::Harness;

struct Made {
  std::vector<fake_sonarvelle::Construction> loads;
  std::vector<std::string> clone_modes;
};

Made constructions() {
  Made made;
  for (const auto& c : fake_sonarvelle::constructions()) {
    if (c.clone)
      made.clone_modes.push_back(c.mode);
    else
      made.loads.push_back(c);
  }
  return made;
}

TEST(SessionModelShare, TheModelIsLoadedOnceWhateverTheModesTried) {
  // 64X windows are 8 ms and 32X windows 16 ms: 9 and 16 ms per call exceed the 0.9 peak, as
  // do 100 ms per 64 ms window of 8X. The load costs 5 virtual seconds, a clone nothing.
  // Every clone runs ten chunks for its calibration outputs and only the accepted one three more
  // for its silence priming, so creation takes the load plus those chunk costs: a mode that
  // fails costs its calibration alone.
  struct Row {
    const char* what;
    std::vector<std::string> extra;
    const char* initial;
    std::vector<std::string> tried;
    double chunks_ms;
    std::string error;
  };
  const std::vector<std::string> all = {"chunk64X", "chunk32X", "chunk16X", "chunk8X",
                                        "chunk4X",  "chunk2X",  "chunkNormal"};
  const Row rows[] = {
      {"the first mode passes", {}, "chunk64X", {"chunk64X"}, 13.0, ""},
      {"the third mode passes",
       {"cost_ms@chunk64X=9", "cost_ms@chunk32X=16"},
       nullptr,
       {"chunk64X", "chunk32X", "chunk16X"},
       10.0 * (9 + 16) + 13.0,
       ""},
      {"a mode between cannot be cloned",
       {"cost_ms@chunk8X=100", "init_error@chunk4X=no 4X"},
       "chunk8X",
       {"chunk8X", "chunk4X", "chunk2X"},
       10.0 * 100 + 13.0,
       ""},
      {"no mode passes",
       {"cost_ms=1000"},
       "chunk64X",
       all,
       10.0 * 1000 * 7,
       "The selected Separation Profile cannot sustain realtime processing"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::vector<std::string> scenario = row.extra;
    scenario.push_back("ctor_ms=5000");
    Harness h(default_scenario(scenario));
    const std::uint64_t before = h.clock().now_ns();
    EXPECT_EQ(h.create(row.initial), row.error);
    const double creation_ms = static_cast<double>(h.clock().now_ns() - before) / 1e6;

    const Made made = constructions();
    ASSERT_EQ(made.loads.size(), 1u);
    EXPECT_EQ(made.loads[0].model_size, std::filesystem::file_size(h.path()));
    EXPECT_EQ(made.loads[0].mode, row.tried.front()) << "loaded in the first mode tried";
    EXPECT_EQ(made.clone_modes, row.tried);
    // The load is paid once.
    EXPECT_NEAR(creation_ms, 5000.0 + row.chunks_ms, 0.01);
    // The separator that was only cloned is gone; the accepted clone is the session's.
    EXPECT_EQ(fake_sonarvelle::live_instances(), row.error.empty() ? 1 : 0);
    if (row.error.empty()) {
      // The accepted adapter's warm-up counts the load it was cloned from: ten calibration
      // outputs and three priming chunks of 1 ms each after it.
      EXPECT_EQ(h.snapshot().warmup_ms, 5000u + 13u);
      EXPECT_STREQ(h.snapshot().chunk_mode, row.tried.back().c_str());
      h.process_one();
      EXPECT_EQ(h.snapshot().failure, 0u);
    }
  }
}

TEST(SessionModelShare, AdaptersOutliveTheModelTheyWereClonedFrom) {
  fake_sonarvelle::VirtualTime time;
  const fake_sonarvelle::ScenarioFile file(
      {"rate=8000", "chunk=4096", "stems=vocals,residual", "init_error@chunk2X=no 2X"});
  char error[256] = {};
  EXPECT_EQ(sonarvelle_live_model_load(file.path(), 8000, "chunk64X", 2, error, sizeof error),
            nullptr);
  EXPECT_STREQ(error, "Sonarvelle separation type is invalid");
  EXPECT_EQ(sonarvelle_live_create_from_model(nullptr, "chunk64X", nullptr, error, sizeof error),
            nullptr);
  EXPECT_STREQ(error, "Sonarvelle model is not loaded");

  live::ModelPtr model(sonarvelle_live_model_load(file.path(), 8000, "chunk64X",
                                                  LIVE_SEPARATION_TYPE_KARAOKE, error,
                                                  sizeof error));
  ASSERT_NE(model, nullptr) << error;
  EXPECT_EQ(sonarvelle_live_create_from_model(model.get(), "chunk2X", nullptr, error,
                                              sizeof error),
            nullptr);
  EXPECT_STREQ(error, "Sonarvelle initialization failed: no 2X");
  EXPECT_EQ(sonarvelle_live_create_from_model(model.get(), "chunk3X", nullptr, error,
                                              sizeof error),
            nullptr);
  EXPECT_STREQ(error, "Unknown Sonarvelle chunk mode: chunk3X");

  live::AdapterPtr a(
      sonarvelle_live_create_from_model(model.get(), "chunk32X", nullptr, error, sizeof error));
  live::AdapterPtr b(
      sonarvelle_live_create_from_model(model.get(), "chunkNormal", nullptr, error, sizeof error));
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  model.reset();
  const auto made = fake_sonarvelle::constructions();
  // The load, the clone refused in 2X (an unknown mode constructs nothing), then a and b.
  ASSERT_EQ(made.size(), 4u);
  EXPECT_EQ(made[2].options, 0x214u | 0x1800u) << "the clone takes its own mode and type";
  EXPECT_EQ(made[3].options, 0x14u | 0x1800u);
  EXPECT_TRUE(made[2].clone && made[3].clone);
  EXPECT_EQ(made[2].input_rate, 8000u);
  EXPECT_EQ(sonarvelle_live_frames_needed(a.get()), 128u);
  EXPECT_EQ(sonarvelle_live_frames_needed(b.get()), 4096u - 256u);

  // Each streams on its own after the model is gone: vocals at 1/8, the residual the rest.
  const std::vector<float> in(std::size_t{4096} * 2, 0.5f);
  std::vector<float> out(std::size_t{4096} * 10);
  for (SonarvelleLiveAdapter* adapter : {a.get(), b.get()}) {
    sonarvelle_live_reset(adapter);
    const std::uint32_t window = sonarvelle_live_frames_needed(adapter);
    ASSERT_EQ(window, 4096u);
    const int produced = sonarvelle_live_process(adapter, in.data(), window, out.data(), 4096,
                                                 nullptr, error, sizeof error);
    ASSERT_GT(produced, 0) << error;
    const float* last = out.data() + std::size_t(produced - 1) * 10;
    EXPECT_FLOAT_EQ(last[0], 0.0625f);  // slot 0, channel 0
    EXPECT_FLOAT_EQ(last[3], 0.4375f);  // slot 3, channel 0
  }
  EXPECT_EQ(fake_sonarvelle::live_instances(), 2);
}

}  // namespace
