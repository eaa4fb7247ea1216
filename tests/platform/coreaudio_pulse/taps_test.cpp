// Muting taps over a private sound server: what the speaker plays, what is captured, and that
// nothing stays stranded on a capture sink (leftovers, a lost server, a killed app).
#include <gmock/gmock.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>

#include "MarloLiveCore.h"
#include "pulse_fixture.h"

namespace pulsetest {
namespace {

using namespace ca;

bool anyCaptureSink(const PrivateServer& server) {
  auto names = server.sinkNames();
  return std::any_of(names.begin(), names.end(), [](const std::string& n) { return n.rfind("marlo_live_capture_", 0) == 0; });
}

bool allInputsOn(const PrivateServer& server, const std::string& sink, std::size_t expected) {
  auto inputs = server.sinkInputSinks();
  return inputs.size() == expected &&
         std::all_of(inputs.begin(), inputs.end(), [&](const auto& in) { return in.second == sink; });
}

using PulseTaps = PulseFixture;

TEST_F(PulseTaps, MutingTapSilencesOtherProgramsCapturesThemAlsoLaterOnesAndGivesThemBack) {
  auto backend = connect();
  ASSERT_NE(backend, nullptr);
  SpeakerRecorder& speaker = *speaker_;
  auto first = server_->paplay(tone440_);
  ASSERT_TRUE(eventually([&] { return speaker.hears(440); }));

  Capture capture;
  TapChain chain;
  ASSERT_EQ(chain.build(true, captureProc, &capture), 0);
  const std::string sink = backend->captureSinkName(chain.tap);
  ASSERT_THAT(sink, ::testing::StartsWith("marlo_live_capture_"));
  EXPECT_TRUE(allInputsOn(*server_, sink, 1));
  EXPECT_TRUE(eventually([&] { return speaker.silent(); }));
  EXPECT_TRUE(eventually([&] {
    auto r = capture.recent();
    return r.size() == 2 * 4800 && toneLevel(r.data(), 4800, 440) > 0.2;
  }));
  EXPECT_TRUE(capture.hostTimeSeen.load());
  // The other program has a process object now; the tap names itself by its description's UID.
  const std::int32_t pid = first->pid();
  AudioObjectID process = 0;
  std::uint32_t size = sizeof(process);
  const AudioObjectPropertyAddress id2p{kAudioHardwarePropertyTranslatePIDToProcessObject, kAudioObjectPropertyScopeGlobal, 0};
  EXPECT_EQ(AudioObjectGetPropertyData(kAudioObjectSystemObject, &id2p, sizeof(pid), &pid, &size, &process), 0);
  EXPECT_NE(process, 0u);
  StringRef uid;
  size = sizeof(uid);
  const AudioObjectPropertyAddress tuid{kAudioTapPropertyUID, kAudioObjectPropertyScopeGlobal, 0};
  EXPECT_EQ(AudioObjectGetPropertyData(chain.tap, &tuid, 0, nullptr, &size, &uid), 0);
  EXPECT_EQ(uid.str().size(), 36u);

  // A program that starts playing while the tap exists is taken too.
  auto second = server_->paplay(tone1000_);
  EXPECT_TRUE(eventually([&] { return allInputsOn(*server_, sink, 2); }));
  EXPECT_TRUE(eventually([&] {
    auto r = capture.recent();
    return r.size() == 2 * 4800 && toneLevel(r.data(), 4800, 1000) > 0.2 && toneLevel(r.data(), 4800, 440) > 0.2;
  }));
  EXPECT_TRUE(eventually([&] { return speaker.silent(); }));

  chain.teardown();
  EXPECT_TRUE(allInputsOn(*server_, "speaker", 2));
  EXPECT_FALSE(anyCaptureSink(*server_));
  EXPECT_TRUE(eventually([&] { return speaker.hears(440) && speaker.hears(1000); }));
  EXPECT_EQ(capture.failures.load(), 0);
}

// A capture sink whose owner is gone, as a killed run (and its guard) would leave it.
std::string loadLeftover(PrivateServer& server, const std::string& name, pid_t owner, const std::string& start) {
  std::string module;
  server.pactl({"load-module", "module-null-sink", "sink_name=" + name,
                "sink_properties='marlo.live.owner.pid=" + std::to_string(owner) + " marlo.live.owner.start=" + start + "'"},
               &module);
  return module.substr(0, module.find('\n'));
}

pid_t deadPid() {
  auto gone = Child::spawn({"true"}, {});
  const pid_t pid = gone->pid();
  gone->wait();
  return pid;
}

std::string startTimeOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream rest(stat.substr(stat.rfind(')') + 1));
  std::string field;
  for (int i = 3; i <= 22; ++i) rest >> field;
  return field;
}

TEST_F(PulseTaps, LeftoverCaptureSinkOfADeadOwnerIsUndoneAtStartAndByThePermissionProbe) {
  SpeakerRecorder& speaker = *speaker_;
  auto player = server_->paplay(tone440_);
  ASSERT_TRUE(eventually([&] { return server_->sinkInputSinks().size() == 1; }));
  const pid_t dead = deadPid();
  const std::string leftover = "marlo_live_capture_" + std::to_string(dead) + "_1";
  ASSERT_FALSE(loadLeftover(*server_, leftover, dead, "12345").empty());
  // One whose owner still runs (the server itself, with its true start time) is not ours to undo.
  const std::string kept = "marlo_live_capture_" + std::to_string(server_->pid()) + "_1";
  ASSERT_FALSE(loadLeftover(*server_, kept, server_->pid(), startTimeOf(server_->pid())).empty());
  ASSERT_EQ(server_->pactl({"move-sink-input", std::to_string(server_->sinkInputSinks()[0].first), leftover}), 0);
  ASSERT_TRUE(eventually([&] { return speaker.silent(); }));

  auto backend = connect();
  ASSERT_NE(backend, nullptr);
  EXPECT_EQ(backend->leftoversUndoneAtStart(), 1);
  auto names = server_->sinkNames();
  EXPECT_THAT(names, ::testing::Not(::testing::Contains(leftover)));
  EXPECT_THAT(names, ::testing::Contains(kept));
  EXPECT_TRUE(allInputsOn(*server_, "speaker", 1));
  EXPECT_TRUE(eventually([&] { return speaker.hears(440); }));

  // Left behind while we run (another instance killed meanwhile): the probe's tap undoes it.
  const std::string later = "marlo_live_capture_" + std::to_string(dead) + "_2";
  ASSERT_FALSE(loadLeftover(*server_, later, dead, "1").empty());
  ASSERT_EQ(server_->pactl({"move-sink-input", std::to_string(server_->sinkInputSinks()[0].first), later}), 0);
  Capture probe;
  TapChain unmuted;
  ASSERT_EQ(unmuted.build(false, captureProc, &probe), 0);
  EXPECT_THAT(server_->sinkNames(), ::testing::Not(::testing::Contains(later)));
  EXPECT_TRUE(allInputsOn(*server_, "speaker", 1));
  // The unmuted tap moved nothing and hears the default sink.
  EXPECT_TRUE(eventually([&] {
    auto r = probe.recent();
    return r.size() == 2 * 4800 && toneLevel(r.data(), 4800, 440) > 0.2;
  }));
  EXPECT_TRUE(speaker.hears(440));
}

// What the capture does with its IO buffers: a buffer of less than one frame, or of more than
// 4096, parks -10874 in its ring; the worker then reports "Apple Core Audio capture failed (…)".
struct RingCapture {
  MacCaptureRing* ring = mac_capture_ring_create(128, 4096, 2);
  ~RingCapture() { mac_capture_ring_destroy(ring); }
};

OSStatus ringProc(AudioObjectID, const AudioTimeStamp*, const AudioBufferList* in, const AudioTimeStamp* inTime,
                  AudioBufferList*, const AudioTimeStamp*, void* client) {
  auto& c = *static_cast<RingCapture*>(client);
  if (!in || in->mNumberBuffers == 0) return 0;
  const std::uint32_t channels = in->mBuffers[0].mNumberChannels;
  const std::uint32_t bytes = in->mBuffers[0].mDataByteSize;
  const std::uint32_t frameBytes = 4 * std::max<std::uint32_t>(channels, 1);
  const std::uint32_t frames = bytes / frameBytes;
  if (bytes < frameBytes || frames > 4096) {
    mac_capture_ring_report_error(c.ring, kAudioUnitErr_TooManyFramesToProcess);
    return 0;
  }
  const std::uint64_t host = (inTime->mFlags & kAudioTimeStampHostTimeValid) ? AudioConvertHostTimeToNanos(inTime->mHostTime) : 0;
  if (in->mBuffers[0].mData && channels == 2)
    mac_capture_ring_write(c.ring, static_cast<const float*>(in->mBuffers[0].mData), frames, host);
  return 0;
}

TEST_F(PulseTaps, ServerKilledMidCaptureEndsTheCaptureWithItsRingError) {
  auto backend = connect();
  ASSERT_NE(backend, nullptr);
  auto player = server_->paplay(tone440_);
  RingCapture capture;
  ASSERT_NE(capture.ring, nullptr);
  mac_capture_ring_start(capture.ring);
  TapChain chain;
  ASSERT_EQ(chain.build(true, ringProc, &capture), 0);
  std::vector<float> chunk(2 * 4096);
  std::uint32_t frames = 0;
  std::uint64_t host = 0;
  ASSERT_TRUE(eventually([&] { return mac_capture_ring_read(capture.ring, chunk.data(), 4096, &frames, &host); }));
  EXPECT_GT(frames, 0u);
  EXPECT_EQ(mac_capture_ring_take_error(capture.ring), 0);

  server_->kill(SIGKILL);
  EXPECT_TRUE(eventually([&] { return !backend->connected(); }));
  EXPECT_EQ(mac_capture_ring_take_error(capture.ring), kAudioUnitErr_TooManyFramesToProcess);
  // Every later call says the server is not running; teardown still completes.
  AudioObjectID device = 0;
  std::uint32_t size = sizeof(device);
  const AudioObjectPropertyAddress dOut{kAudioHardwarePropertyDefaultOutputDevice, kAudioObjectPropertyScopeGlobal, 0};
  EXPECT_EQ(AudioObjectGetPropertyData(kAudioObjectSystemObject, &dOut, 0, nullptr, &size, &device), kAudioHardwareNotRunningError);
  chain.teardown();
}

// The app killed with SIGKILL mid-capture: its guard gives the other program back the speaker.
TEST_F(PulseTaps, KilledAppLeavesNothingStrandedThanksToItsGuard) {
  SpeakerRecorder& speaker = *speaker_;
  auto player = server_->paplay(tone440_);
  ASSERT_TRUE(eventually([&] { return speaker.hears(440); }));

  HelperApp app = startHelper(SV_PULSE_TAP_HELPER, *server_);
  ASSERT_NE(app.process, nullptr);
  ASSERT_EQ(app.word, "ready") << readText(app.errors);
  ASSERT_THAT(app.sink, ::testing::StartsWith("marlo_live_capture_"));
  EXPECT_TRUE(eventually([&] { return speaker.silent(); }));

  app.process->signal(SIGKILL);
  app.process->wait();
  EXPECT_TRUE(eventually([&] { return !anyCaptureSink(*server_); }));
  EXPECT_TRUE(allInputsOn(*server_, "speaker", 1));
  EXPECT_TRUE(eventually([&] { return speaker.hears(440); }));
}

}  // namespace
}  // namespace pulsetest
