// The engine on real IO threads: a player fed from a serial queue while the volume ramps and
// taps come and go, stop and play racing the scheduling, a configuration change during
// rendering, and an engine released by its own completion. Run under ThreadSanitizer; short.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "avfaudio/engine.h"
#include "coreaudio/backend.h"
#include "coreaudio/hardware.h"
#include "dispatch/serial_queue.h"
#include "foundation/notification_center.h"
#include "simaudio/server.h"

using namespace av;
using namespace std::chrono_literals;

namespace {

class RealtimeEngine : public ::testing::Test {
 protected:
  RealtimeEngine() : server_(simaudio::Server::create()), scope_(server_) {
    simaudio::OutputDeviceSpec setup;
    setup.bufferFrames = 256;
    device_ = server_->addOutputDevice(setup);
    server_->recordToMemory(device_);
  }

  static std::shared_ptr<AVAudioPCMBuffer> constant(const AVAudioFormat& f, std::uint32_t frames, float value) {
    auto b = AVAudioPCMBuffer::make(f, frames);
    for (std::uint32_t c = 0; c < f.channelCount(); ++c) std::fill_n(b->floatChannelData()[c], frames, value);
    b->setFrameLength(frames);
    return b;
  }

  // The bound only ends a wait that would never end; the IO thread runs when the scheduler lets
  // it, which on a busy machine can be far later than the audio's own duration.
  template <class F>
  static bool eventually(F done, std::chrono::milliseconds limit = 10s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  std::shared_ptr<simaudio::Server> server_;
  ca::BackendScope scope_;
  ca::AudioObjectID device_ = 0;
};

}  // namespace

TEST_F(RealtimeEngine, AQueueFeedsThePlayerWhileVolumeAndTapsChangeThenTheDeviceChanges) {
  AVAudioEngine engine;
  auto player = AVAudioPlayerNode::make();
  auto mixer = AVAudioMixerNode::make();
  engine.attach(player);
  engine.attach(mixer);
  const auto f = *AVAudioFormat::standard(44100, 2);  // converted to the device's 48 kHz
  ASSERT_TRUE(engine.connect(player, mixer, f));
  ASSERT_TRUE(engine.connect(mixer, engine.outputNode(), engine.outputNode()->inputFormat(0)));
  ASSERT_TRUE(engine.start());

  constexpr int kBuffers = 30;
  std::atomic<int> completions{0};
  std::atomic<std::int64_t> lastCompleted{-1};
  dispatch::SerialQueue producer("producer");
  for (int i = 0; i < kBuffers; ++i) {
    producer.async([&, i] {
      player->scheduleBuffer(constant(f, 441, 0.5f), AVAudioTime::withSampleTime(441 * i, 44100), AVAudioPlayerNodeBufferOptions::none,
                             AVAudioPlayerNodeCompletionCallbackType::dataPlayedBack, [&, i](auto) {
                               EXPECT_EQ(lastCompleted.exchange(i), i - 1);  // in order
                               completions.fetch_add(1);
                             });
      if (i == 0) player->play();
    });
  }
  std::atomic<int> tapped{0};
  for (int round = 0; round < 5; ++round) {
    ASSERT_TRUE(mixer->installTap(0, 128, std::nullopt, [&](const auto& buffer, const auto&) {
      EXPECT_EQ(buffer->frameLength(), 128u);
      tapped.fetch_add(1);
    }));
    mixer->auAudioUnit().scheduleParameterBlock()(AUEventSampleTimeImmediate, 64, 0, round % 2 ? 1.0f : 0.5f);
    const int before = tapped.load();
    std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(eventually([&] { return tapped.load() > before; }));  // the engine renders on, silence or not
    mixer->removeTap(0);
    mixer->setOutputVolume(1.0f);
  }
  EXPECT_TRUE(eventually([&] { return completions.load() == kBuffers; }));
  EXPECT_GT(tapped.load(), 0);

  std::promise<void> posted;
  auto token = foundation::NotificationCenter::defaultCenter().addObserver(
      kAVAudioEngineConfigurationChange, &engine, nullptr, [&](const auto&) { posted.set_value(); });
  server_->setBufferFrames(device_, 128);
  EXPECT_EQ(posted.get_future().wait_for(10s), std::future_status::ready);
  foundation::NotificationCenter::defaultCenter().removeObserver(token);
  EXPECT_FALSE(engine.isRunning());
  bool heard = false;
  for (float v : server_->sinkFrames(device_)) heard = heard || v != 0.0f;
  EXPECT_TRUE(heard);
}

TEST_F(RealtimeEngine, StopAndPlayRaceTheScheduling) {
  AVAudioEngine engine;
  auto player = AVAudioPlayerNode::make();
  engine.attach(player);
  const auto f = *AVAudioFormat::standard(48000, 2);
  ASSERT_TRUE(engine.connect(player, engine.mainMixerNode(), f));
  ASSERT_TRUE(engine.start());
  std::atomic<bool> done{false};
  std::atomic<int> completions{0};
  std::thread scheduler([&] {
    while (!done.load()) {
      player->scheduleBuffer(constant(f, 64, 0.1f), [&](auto) { completions.fetch_add(1); });
      std::this_thread::sleep_for(200us);
    }
  });
  for (int i = 0; i < 40; ++i) {
    player->play(AVAudioTime::withHostTime(ca::AudioGetCurrentHostTime() + AVAudioTime::hostTimeForSeconds(0.001)));
    std::this_thread::sleep_for(1ms);
    player->stop();
  }
  done.store(true);
  scheduler.join();
  engine.stop();
  EXPECT_GE(completions.load(), 0);
}

TEST_F(RealtimeEngine, ACompletionMayReleaseTheEngine) {
  auto engine = std::make_shared<AVAudioEngine>();
  auto player = AVAudioPlayerNode::make();
  engine->attach(player);
  const auto f = *AVAudioFormat::standard(48000, 2);
  ASSERT_TRUE(engine->connect(player, engine->mainMixerNode(), f));
  ASSERT_TRUE(engine->start());
  std::promise<void> released;
  auto holder = std::make_shared<std::shared_ptr<AVAudioEngine>>(engine);
  engine.reset();
  player->scheduleBuffer(constant(f, 64, 0.1f), [holder, &released](auto) {
    holder->reset();  // the last reference: the engine stops and goes away on this thread
    released.set_value();
  });
  player->play();
  EXPECT_EQ(released.get_future().wait_for(10s), std::future_status::ready);
  std::this_thread::sleep_for(20ms);  // the callback thread ends after its last job
}
