// The reports a session receives from the native stem output over one scripted run: captured
// blocks come back as writes of the fake session, playback starts and runs, a discard and a
// capture discontinuity open the next generation.
#include "native_output_fixture.h"

namespace marlo::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

class ReportSequence : public NativeOutputFixture {
 protected:
  void push(std::uint32_t frames) {
    const std::vector<float> input(std::size_t{frames} * kChannels, 0.25f);
    calls.captureInterleavedAtTimeNs(session, input.data(), frames, 1'000);
  }
  std::vector<ReportFields> received() {
    std::vector<ReportFields> out;
    for (const auto& r : fake().reports()) out.push_back(fieldsOf(r.report));
    return out;
  }
};

TEST_F(ReportSequence, OneScriptedRun) {
  output.configureLeadFrames(100);
  push(64);  // generation 1, frames 0..63
  push(64);
  const auto epoch = output.beginPlayback(1, 128);
  ASSERT_TRUE(epoch);
  output.markScheduled(1, *epoch, 64);
  output.markPlayedBack(1, *epoch, 64);
  const std::uint64_t t = output.status().lastRenderTimeNs;
  output.setRunning(1, *epoch, true);
  output.discardUntilNextGeneration();
  push(64);  // dropped: the discard waits for a new generation
  calls.notifyCaptureDiscontinuity(session);
  push(64);  // opens generation 2 and is dropped with the discontinuity
  push(64);  // generation 2, frames 0..63

  EXPECT_THAT(received(), ElementsAreArray(std::vector<ReportFields>{
                              {1, 0, 0, 0, 0, 0},      // attach
                              {1, 0, 0, 0, 0, 0},      // lead configured
                              {1, 64, 0, 0, 0, 0},     // first block
                              {1, 128, 0, 0, 0, 0},    // second block
                              {1, 128, 0, 0, 0, 0},    // playback begins
                              {1, 192, 0, 0, 0, 0},    // scheduled
                              {1, 128, 64, 0, t, 0},   // played back
                              {1, 128, 64, 0, t, 1},   // running
                              {1, 0, 64, 0, t, 0},     // discarded
                              {2, 0, 0, 0, 0, 0},      // reset into generation 2
                              {2, 64, 0, 0, 0, 0},     // its first block
                          }));
  // Every report named the generation current when it arrived, so the session kept the last.
  for (const auto& r : fake().reports()) EXPECT_EQ(r.report.generation, r.currentGeneration);
  ASSERT_TRUE(fake().currentReport());
  EXPECT_EQ(fieldsOf(*fake().currentReport()), ReportFields(2, 64, 0, 0, 0, 0));

  // The chunks that reached the graph carry the fake's vocals mask (0.5) and positions that
  // restart with the generation.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> chunks;
  for (const auto& e : events)
    if (const auto* c = e.asChunk()) {
      chunks.emplace_back(c->generation, c->startFrame);
      EXPECT_EQ(c->sample(0, 0, 0), 0.125f);
    }
  EXPECT_THAT(chunks, ElementsAre(std::pair<std::uint64_t, std::uint64_t>{1, 0}, std::pair<std::uint64_t, std::uint64_t>{1, 64},
                                  std::pair<std::uint64_t, std::uint64_t>{2, 0}));
}

}  // namespace
}  // namespace marlo::testing
