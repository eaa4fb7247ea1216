// A four-stem session on the development model "4stems128cm17.crypt" (chunks of 130048 frames):
// heads of 0.5, 0.25 and 0.125 for vocals, drums and bass; the CPU engine derives "other" as
// the rest (0.125). chunkNormal keeps it to one live window, which already reaches past the lag.
#include "dev_model_session.h"

namespace {

TEST(DevModelSession, FourStemSessionFillsVocalsDrumsBassAndOther) {
  dev_session::DevModelSession s;
  ASSERT_EQ(s.create(dev_session::model_path("4stems128cm17.crypt"), "4stems128", 0, "chunkNormal"),
            "");
  const LiveSessionSnapshot snap = live_session_snapshot(s.session());
  EXPECT_STREQ(snap.chunk_mode, "chunkNormal");
  const std::uint32_t window = snap.diagnostics.input_window_frames;
  EXPECT_EQ(window, 130048u - 130048u / 16);
  const auto lag = static_cast<std::uint64_t>(std::llround(snap.model_alignment_ms * 44.1));
  EXPECT_EQ(lag, 130048u / 16);

  s.process_window();
  ASSERT_FALSE(s.gap());
  ASSERT_EQ(s.next_start(), window);
  const float gains[5] = {0.5f, 0.25f, 0.125f, 0.0f, 0.125f};
  for (int channel = 0; channel < 2; ++channel) {
    for (int slot = 0; slot < 5; ++slot) {
      SCOPED_TRACE(testing::Message() << "slot " << slot << " channel " << channel);
      EXPECT_LT(dev_session::worst_error(s.stem(slot, channel), gains[slot], lag, channel), 2e-3f);
    }
  }
  EXPECT_EQ(live_session_snapshot(s.session()).should_stop, 0u);
}

}  // namespace
