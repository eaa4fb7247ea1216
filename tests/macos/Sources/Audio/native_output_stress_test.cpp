// The native stem output shared by every thread that uses it at once: the fake session's writer
// thread writes blocks of what a capture thread pushes, a playback thread begins, schedules,
// marks played and stops, a capture worker discards and announces discontinuities (so new
// generations open), and a route reader checks the timeline. Run under ThreadSanitizer.
#include "native_output_fixture.h"

#include <atomic>
#include <random>
#include <thread>

namespace marlo::testing {
namespace {

constexpr std::uint32_t kWindow = 48;
constexpr std::uint64_t kMaxLead = 300;
constexpr std::uint64_t kCapturedFrames = 150'000;
constexpr std::uint64_t kDiscardSpacing = 400;  // frames between two discards, at most

// Contiguous chunks that end at nextFrame and add up to the retained frames; vocals are twice
// the drums in every frame (the masks 0.5 and 0.25), so storage and offsets line up.
std::string timelineFault(const LiveNativeStemTimeline& t) {
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < t.chunks.size(); ++i) {
    const LiveNativeStemChunk& c = t.chunks[i];
    sum += c.frameCount;
    if (c.frameCount == 0) return "empty chunk";
    if (i + 1 < t.chunks.size() && c.startFrame + c.frameCount != t.chunks[i + 1].startFrame) return "gap between chunks";
    if (c.sample(0, 0, 0) != 2.0f * c.sample(1, 0, 0) || c.sample(0, c.frameCount - 1, 1) != 2.0f * c.sample(1, c.frameCount - 1, 1))
      return "stem planes misaligned";
  }
  if (sum != t.retainedFrames) return "retained frames are not the chunks' sum";
  if (!t.chunks.empty() && t.chunks.back().startFrame + t.chunks.back().frameCount != t.nextFrame)
    return "timeline does not end at nextFrame";
  return "";
}

TEST(NativeOutputStress, WriterPlaybackDiscarderAndReaderAtOnce) {
  OutputRig rig({.writer = fakelive::WriterMode::writerThread, .writerWindowFrames = kWindow, .writerPollNs = 50'000});
  ASSERT_NE(rig.session, nullptr);
  LiveNativeStemOutput& output = rig.output;
  std::atomic<std::uint64_t> eventCount{0};
  output.setHandlers([&](const LiveNativeStemEvent&) { eventCount.fetch_add(1, std::memory_order_relaxed); }, [] {});

  std::atomic<bool> stop{false};
  std::atomic<int> faults{0};
  std::string firstFault;
  std::mutex faultMutex;
  auto fault = [&](const std::string& what) {
    std::lock_guard lock(faultMutex);
    if (faults.fetch_add(1) == 0) firstFault = what;
  };

  // Discards announced so far; capture goes on until a few have been, whatever the scheduling.
  std::atomic<int> discards{0};
  // Frames captured so far: the discarder spaces its discards by them, so the run's length does
  // not depend on how long a yield takes on a busy machine.
  std::atomic<std::uint64_t> captured{0};
  std::thread capture([&] {
    std::mt19937 rng(1);
    std::vector<float> block;
    std::uint64_t frame = 1;
    for (bool last = false; !last;) {
      last = frame > kCapturedFrames && discards.load() >= 10;
      // The last block is two whole windows, so one is separated after the last announcement.
      const auto n = last ? 2 * kWindow : static_cast<std::uint32_t>(1 + rng() % 200);
      block.clear();
      for (std::uint32_t i = 0; i < n; ++i) {
        const float x = static_cast<float>((frame + i) % 4096 + 1) / 4096.0f;  // never 0
        block.insert(block.end(), {x, -x});
      }
      rig.calls.captureInterleavedAtTimeNs(rig.session, block.data(), n, frame);
      frame += n;
      captured.store(frame, std::memory_order_relaxed);
      // Keep the writer within reach rather than queueing the whole run at once.
      while (rig.fake().pendingInputFrames() > 4 * kWindow) std::this_thread::yield();
    }
  });

  std::thread playback([&] {
    std::mt19937 rng(2);
    while (!stop) {
      const std::uint64_t g = output.currentGeneration();
      output.configureLeadFrames(1 + rng() % kMaxLead);
      const auto epoch = output.beginPlayback(g, output.retainedFrameCount());
      if (!epoch) continue;
      for (int i = 0; i < 20 && !stop; ++i) {
        output.markScheduled(g, *epoch, rng() % 64);
        output.markPlayedBack(g, *epoch, rng() % 64);
        if (i == 3) output.setRunning(g, *epoch, true);
      }
      if (rng() % 2) output.stopPlayback();
      // Each pass races the others anew; yielding between passes lets a thread that was woken
      // (the writer after its poll) run when the cores are short, rather than at the next slice.
      std::this_thread::yield();
    }
  });

  std::thread discarder([&] {
    std::mt19937 rng(3);
    while (!stop) {
      const std::uint64_t due = captured.load(std::memory_order_relaxed) + 1 + rng() % kDiscardSpacing;
      while (!stop && captured.load(std::memory_order_relaxed) < due) std::this_thread::yield();
      if (stop) break;
      output.discardUntilNextGeneration();
      rig.calls.notifyCaptureDiscontinuity(rig.session);
      discards.fetch_add(1);
    }
  });

  std::thread reader([&] {
    while (!stop) {
      const LiveNativeStemOutput::Status s = output.status();
      if (s.retainedFrames > std::max<std::uint64_t>(s.minimumLeadFrames, 1) + s.largestChunkFrames)
        fault("retained frames beyond the lead plus the largest chunk");
      if (const std::string f = timelineFault(output.timeline()); !f.empty()) fault(f);
      const std::uint64_t g = output.currentGeneration();
      if (const auto window = output.latestWindow(g, kWindow)) {
        std::uint64_t frames = 0;
        for (std::size_t i = 0; i < window->size(); ++i) {
          frames += (*window)[i].frameCount;
          if (i > 0 && (*window)[i - 1].startFrame + (*window)[i - 1].frameCount != (*window)[i].startFrame)
            fault("window not contiguous");
        }
        if (frames != kWindow) fault("window of the wrong length");
      }
      std::this_thread::yield();
    }
  });

  capture.join();
  ASSERT_TRUE(rig.fake().waitUntilDrained(std::chrono::seconds(30)));
  stop = true;
  playback.join();
  discarder.join();
  reader.join();

  EXPECT_EQ(faults.load(), 0) << firstFault;
  EXPECT_GT(eventCount.load(), 0u);
  EXPECT_GT(rig.fake().generation(), 1u) << "discards opened new generations";
  // Reports may arrive out of order, but each names a generation the session had opened.
  const auto reports = rig.fake().reports();
  ASSERT_FALSE(reports.empty());
  std::size_t stale = 0;
  for (const auto& r : reports) {
    EXPECT_GE(r.report.generation, 1u);
    EXPECT_LE(r.report.generation, r.currentGeneration);
    stale += r.report.generation != r.currentGeneration;
  }
  RecordProperty("reports", static_cast<int>(reports.size()));
  RecordProperty("stale_reports", static_cast<int>(stale));
  RecordProperty("discards", discards.load());
}

}  // namespace
}  // namespace marlo::testing
