// The engine on a virtual-time driver with a device that has latency and a safety offset: a
// click played at output time T is heard T + 'ltnc' later; nodes on the running output path report
// the device's presentation latency and others 0; completions have run when advance() returns.
#include <gtest/gtest.h>

#include <atomic>

#include "avfaudio/engine.h"
#include "coreaudio/backend.h"
#include "coreaudio/hardware.h"
#include "dispatch/virtual_time_driver.h"
#include "simaudio/server.h"

using namespace av;
using namespace std::chrono_literals;

namespace {

constexpr double kRate = 48000;
constexpr std::uint32_t kBuffer = 512, kLatency = 240, kSafety = 64;

std::shared_ptr<AVAudioPCMBuffer> constant(const AVAudioFormat& f, std::uint32_t frames, float value) {
  auto b = AVAudioPCMBuffer::make(f, frames);
  for (std::uint32_t c = 0; c < f.channelCount(); ++c) std::fill_n(b->floatChannelData()[c], frames, value);
  b->setFrameLength(frames);
  return b;
}

}  // namespace

TEST(EngineOnVirtualTime, AClickAtOutputTimeTIsHeardLatencyLaterAndTheGraphReportsThatLatency) {
  dispatch::VirtualTimeDriver driver;
  simaudio::Server::Config config;
  config.driver = &driver;
  auto server = simaudio::Server::create(config);
  ca::BackendScope installed(server);
  const auto device = server->addOutputDevice(
      {.sampleRate = kRate, .bufferFrames = kBuffer, .latencyFrames = kLatency, .safetyOffsetFrames = kSafety});
  server->recordToMemory(device);

  AVAudioEngine engine(driver);
  auto player = AVAudioPlayerNode::make();
  auto idle = AVAudioPlayerNode::make();
  engine.attach(player);
  engine.attach(idle);
  const auto f = *AVAudioFormat::standard(kRate, 2);
  auto mixer = engine.mainMixerNode();
  ASSERT_TRUE(engine.connect(player, mixer, f));
  EXPECT_EQ(mixer->outputPresentationLatency(), 0.0);  // not running
  ASSERT_TRUE(engine.start());
  const double latency = (kLatency + kSafety + kBuffer) / kRate;
  for (const auto& node : std::vector<std::shared_ptr<AVAudioNode>>{player, mixer, engine.outputNode()})
    EXPECT_DOUBLE_EQ(node->outputPresentationLatency(), latency);
  EXPECT_EQ(idle->outputPresentationLatency(), 0.0);  // attached, not on the output path

  driver.advance(30ms);
  // Output time of device frame 3000: exactly 62.5 ms after that of the sink's first frame.
  const std::uint64_t t = server->sinkStartHostNs(device) + 62'500'000;
  std::atomic<int> completions{0};
  ASSERT_TRUE(player->scheduleBuffer(constant(f, 1, 1.0f), std::nullopt, AVAudioPlayerNodeBufferOptions::none,
                                     AVAudioPlayerNodeCompletionCallbackType::dataPlayedBack, [&](auto) { completions.fetch_add(1); }));
  player->play(AVAudioTime::withHostTime(ca::AudioConvertNanosToHostTime(t)));
  driver.advance(200ms);
  EXPECT_EQ(completions.load(), 1);  // the callback thread ran before advance() returned

  const auto sink = server->sinkFrames(device);
  std::vector<std::size_t> heard;
  for (std::size_t i = 0; i < sink.size() / 2; ++i)
    if (sink[2 * i] != 0.0f) heard.push_back(i);
  EXPECT_EQ(heard, std::vector<std::size_t>{3000 + kLatency});

  engine.stop();
  EXPECT_EQ(player->outputPresentationLatency(), 0.0);
}
