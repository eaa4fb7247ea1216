// Graph reads and changes never cost the IO thread a cycle: a counter signal plays through the
// main mixer while another thread keeps reading formats and installing and removing a tap, and
// the device hears every frame of it once, in order. Run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "avfaudio/engine.h"
#include "coreaudio/backend.h"
#include "simaudio/server.h"

using namespace av;
using namespace std::chrono_literals;

TEST(RenderPlan, ACounterSignalIsHeardWholeWhileAnotherThreadReadsFormatsAndSwapsTaps) {
  simaudio::Server::Config config;
  config.clock = simaudio::ClockMode::manual;
  auto server = simaudio::Server::create(config);
  ca::BackendScope installed(server);
  const auto device = server->addOutputDevice({.sampleRate = 48000, .bufferFrames = 256});
  server->recordToMemory(device);

  AVAudioEngine engine(server->timeSource());
  auto player = AVAudioPlayerNode::make();
  engine.attach(player);
  const auto f = *AVAudioFormat::standard(48000, 2);
  auto mixer = engine.mainMixerNode();
  ASSERT_TRUE(engine.connect(player, mixer, f));
  ASSERT_TRUE(engine.start());
  // Frame i holds (i + 1) ÷ 65536: exact in float, and never 0.
  constexpr std::uint32_t kFrames = 24000;
  auto counter = AVAudioPCMBuffer::make(f, kFrames);
  for (std::uint32_t i = 0; i < kFrames; ++i)
    counter->floatChannelData()[0][i] = counter->floatChannelData()[1][i] = static_cast<float>(i + 1) / 65536.0f;
  counter->setFrameLength(kFrames);
  ASSERT_TRUE(player->scheduleBuffer(counter));
  player->play();

  std::atomic<bool> done{false};
  std::atomic<int> rounds{0};
  std::thread meddler([&] {
    while (!done.load()) {
      EXPECT_TRUE(mixer->outputFormat(0).has_value());
      EXPECT_TRUE(player->outputFormat(0).has_value());
      mixer->installTap(0, 128, std::nullopt, [](const auto&, const auto&) {});
      engine.outputNode()->inputFormat(0);
      mixer->removeTap(0);
      rounds.fetch_add(1);
    }
  });
  for (int i = 0; i < 120; ++i) server->advance(5ms);  // 0.6 s
  done.store(true);
  meddler.join();
  engine.stop();
  EXPECT_GT(rounds.load(), 0);

  const auto sink = server->sinkFrames(device);
  std::size_t first = 0;
  while (first < sink.size() / 2 && sink[2 * first] == 0.0f) ++first;
  ASSERT_LE(first + kFrames, sink.size() / 2);
  for (std::uint32_t i = 0; i < kFrames; ++i) {
    const float expected = static_cast<float>(i + 1) / 65536.0f;
    ASSERT_EQ(sink[2 * (first + i)], expected) << "frame " << i;
    ASSERT_EQ(sink[2 * (first + i) + 1], expected) << "frame " << i;
  }
  for (std::size_t i = first + kFrames; i < sink.size() / 2; ++i) ASSERT_EQ(sink[2 * i], 0.0f) << i;
}
