// A karaoke session on the development model "vocals16cm17.crypt": its one head is a constant
// mask of 0.5, and the residual against vocals fills the instrumental slot with the other half.
#include "dev_model_session.h"

namespace {

TEST(DevModelSession, KaraokeSessionSeparatesVocalsAndInstrumental) {
  dev_session::DevModelSession s;
  ASSERT_EQ(s.create(dev_session::model_path("vocals16cm17.crypt"), "vocals16", 1, "chunk2X"), "");
  const LiveSessionSnapshot snap = live_session_snapshot(s.session());
  EXPECT_STREQ(snap.backend, "Sonarvelle CPU");
  EXPECT_STREQ(snap.chunk_mode, "chunk2X");
  EXPECT_EQ(snap.diagnostics.input_window_frames, 7680u);  // half of the 15360-frame chunk
  EXPECT_EQ(s.output_rate(), 44100u);
  // Priming left the output one overlap behind the input.
  const auto lag = static_cast<std::uint64_t>(std::llround(snap.model_alignment_ms * 44.1));
  EXPECT_EQ(lag, 7680u);

  for (int i = 0; i < 4; ++i) s.process_window();
  ASSERT_FALSE(s.gap());
  ASSERT_EQ(s.next_start(), 4u * 7680u);
  for (int channel = 0; channel < 2; ++channel) {
    SCOPED_TRACE(channel);
    EXPECT_LT(dev_session::worst_error(s.stem(0, channel), 0.5f, lag, channel), 2e-3f);
    EXPECT_LT(dev_session::worst_error(s.stem(3, channel), 0.5f, lag, channel), 2e-3f);
    for (int silent : {1, 2, 4})
      EXPECT_EQ(dev_session::worst_error(s.stem(silent, channel), 0.0f, 0, channel), 0.0f);
  }
  const LiveSessionSnapshot after = live_session_snapshot(s.session());
  EXPECT_EQ(after.should_stop, 0u);
  EXPECT_EQ(after.consecutive_errors, 0u);
  EXPECT_EQ(after.adaptation_count, 0u);
}

}  // namespace
