// Devices, properties and listeners over a private sound server; our own playback stream; the
// run-time backend choice.
#include <gmock/gmock.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>

#include "dispatch/serial_queue.h"
#include "pulse_fixture.h"
#include "pulseaudio_backend/selection.h"
#include "simaudio/server.h"

namespace pulsetest {
namespace {

using namespace ca;

// The scope is part of what names a property: the speaker answers its latency under the output
// scope, while the same selector under this global scope is an unknown property.
AudioObjectPropertyAddress global(AudioObjectPropertySelector s) {
  return {s, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
}
AudioObjectPropertyAddress output(AudioObjectPropertySelector s) {
  return {s, kAudioObjectPropertyScopeOutput, kAudioObjectPropertyElementMain};
}

// `T` must be the property's own type: its size goes in as the room at `out`. The size that comes
// back is dropped, so a test that needs it calls the API itself.
template <class T>
OSStatus read(AudioObjectID object, AudioObjectPropertyAddress a, T* out) {
  std::uint32_t size = sizeof(T);
  return AudioObjectGetPropertyData(object, &a, 0, nullptr, &size, out);
}

// A failed read records a test failure and still returns a value, 0 unless the call wrote one.
// Inside a polling condition, a single failed read therefore fails the test even when a later poll
// succeeds.
AudioObjectID defaultOutput() {
  AudioObjectID d = 0;
  EXPECT_EQ(read(kAudioObjectSystemObject, global(kAudioHardwarePropertyDefaultOutputDevice), &d), 0);
  return d;
}

// Counts calls of a listener and checks they arrive on the queue it was added with.
struct Counter {
  // Must be the same queue that is passed when the block is added, else each call counts as off
  // the queue.
  dispatch::SerialQueue* queue;
  std::atomic<int> calls{0};
  std::atomic<int> offQueue{0};
  // The block captures `this`, so the counter has to stay in place and outlive its registration.
  // The atomics already rule out copying it.
  AudioObjectPropertyListenerBlock block = makePropertyListenerBlock([this](std::uint32_t, const AudioObjectPropertyAddress*) {
    // Counted before `calls`, so a test that has seen a call in `calls` also sees whether that
    // call came on the wrong queue.
    if (!queue->isCurrent()) offQueue.fetch_add(1);
    calls.fetch_add(1);
  });
};

using PulseDevices = PulseFixture;

TEST_F(PulseDevices, DescribesTheSpeakerAndFollowsSinksAddedMadeDefaultAndRemoved) {
  auto backend = connect();
  ASSERT_NE(backend, nullptr);
  const AudioObjectID speaker = backend->deviceForSinkName("speaker");
  // 0 is no object and 1 is the system object, so a device's ID starts at 2.
  ASSERT_GE(speaker, 2u);
  EXPECT_EQ(defaultOutput(), speaker);

  std::uint32_t alive = 0, frames = 0, latency = 0, safety = 0;
  double rate = 0;
  StringRef uid, name;
  // The struct has room for one buffer, enough for an interleaved device: one buffer carrying both
  // channels.
  AudioBufferList layout{};
  EXPECT_EQ(read(speaker, global(kAudioDevicePropertyDeviceIsAlive), &alive), 0);
  EXPECT_EQ(read(speaker, global(kAudioDevicePropertyNominalSampleRate), &rate), 0);
  EXPECT_EQ(read(speaker, global(kAudioDevicePropertyDeviceUID), &uid), 0);
  EXPECT_EQ(read(speaker, global(kAudioObjectPropertyName), &name), 0);
  EXPECT_EQ(read(speaker, global(kAudioDevicePropertyBufferFrameSize), &frames), 0);
  EXPECT_EQ(read(speaker, output(kAudioDevicePropertyLatency), &latency), 0);
  EXPECT_EQ(read(speaker, output(kAudioDevicePropertySafetyOffset), &safety), 0);
  EXPECT_EQ(read(speaker, output(kAudioDevicePropertyStreamConfiguration), &layout), 0);
  EXPECT_EQ(alive, 1u);
  EXPECT_EQ(rate, 48000.0);
  EXPECT_EQ(uid.str(), "speaker");
  EXPECT_FALSE(name.isNull());
  EXPECT_FALSE(name.str().empty());
  // 480 frames at 48000 Hz are a 10 ms period. The safety offset and the latency below are
  // multiples of it: 1440 frames (30 ms) and 960 frames (20 ms).
  EXPECT_EQ(frames, 480u);
  EXPECT_EQ(safety, 3 * 480u);
  // The idle speaker reports its two-second maximum; our playback brings it down to two periods.
  EXPECT_EQ(latency, 2 * 480u);
  EXPECT_EQ(layout.mNumberBuffers, 1u);
  EXPECT_EQ(layout.mBuffers[0].mNumberChannels, 2u);
  const auto slay = output(kAudioDevicePropertyStreamConfiguration);
  EXPECT_TRUE(AudioObjectHasProperty(speaker, &slay));
  const auto wrongScope = global(kAudioDevicePropertyLatency);
  EXPECT_EQ(read(speaker, wrongScope, &latency), kAudioHardwareUnknownPropertyError);
  // An ID that names no object gives a bad-object error, distinct from the unknown-property error
  // of a live object asked in the wrong scope.
  EXPECT_EQ(read(999, global(kAudioDevicePropertyDeviceIsAlive), &alive), kAudioHardwareBadObjectError);

  // Our process always has a process object; a process without streams has none.
  const std::int32_t self = static_cast<std::int32_t>(::getpid());
  // 4194304 is the ceiling of Linux process IDs, which stay below it, so no process can have this
  // one.
  const std::int32_t nobody = 1 << 22;
  AudioObjectID object = 0;
  std::uint32_t size = sizeof(object);
  const auto id2p = global(kAudioHardwarePropertyTranslatePIDToProcessObject);
  EXPECT_EQ(AudioObjectGetPropertyData(kAudioObjectSystemObject, &id2p, sizeof(self), &self, &size, &object), 0);
  EXPECT_NE(object, 0u);
  // An unknown process is not an error: the call succeeds and writes 0 over the object found just
  // before.
  EXPECT_EQ(AudioObjectGetPropertyData(kAudioObjectSystemObject, &id2p, sizeof(nobody), &nobody, &size, &object), 0);
  EXPECT_EQ(object, 0u);

  // Declared before the counters that point to it, so it is destroyed after them.
  dispatch::SerialQueue queue("test-listeners");
  Counter defaultChanged{&queue};
  const auto dOut = global(kAudioHardwarePropertyDefaultOutputDevice);
  ASSERT_EQ(AudioObjectAddPropertyListenerBlock(kAudioObjectSystemObject, &dOut, &queue, defaultChanged.block), 0);

  // A sink added: a new device with its own ID.
  std::string module;
  // pactl prints the new module's index and a newline. The text is kept so that exactly this
  // module can be unloaded later, with the newline cut off.
  ASSERT_EQ(server_->pactl({"load-module", "module-null-sink", "sink_name=other", "rate=44100"}, &module), 0);
  AudioObjectID other = 0;
  // The backend learns of the sink from the server in its own time, so the lookup is polled; it
  // gives 0 until the device exists.
  ASSERT_TRUE(eventually([&] { return (other = backend->deviceForSinkName("other")) != 0; }));
  EXPECT_NE(other, speaker);
  EXPECT_EQ(read(other, global(kAudioDevicePropertyNominalSampleRate), &rate), 0);
  EXPECT_EQ(rate, 44100.0);
  EXPECT_EQ(read(other, global(kAudioDevicePropertyBufferFrameSize), &frames), 0);
  // The period stays 10 ms at the other rate: 44100 / 100 = 441 frames.
  EXPECT_EQ(frames, 441u);
  Counter otherAlive{&queue};
  const auto livn = global(kAudioDevicePropertyDeviceIsAlive);
  // Added while the sink still exists, since its removal is the event this listener waits for.
  ASSERT_EQ(AudioObjectAddPropertyListenerBlock(other, &livn, &queue, otherAlive.block), 0);

  // Made default.
  ASSERT_EQ(server_->pactl({"set-default-sink", "other"}), 0);
  ASSERT_TRUE(eventually([&] { return defaultChanged.calls.load() >= 1; }));
  EXPECT_EQ(defaultOutput(), other);

  // Removed: its 'livn' listener hears it once, the object is gone, the default falls back.
  ASSERT_EQ(server_->pactl({"unload-module", module.substr(0, module.find('\n'))}), 0);
  ASSERT_TRUE(eventually([&] { return otherAlive.calls.load() == 1 && defaultOutput() == speaker; }));
  EXPECT_EQ(read(other, livn, &alive), kAudioHardwareBadObjectError);
  // The listener runs on its queue, after the backend saw the change.
  EXPECT_TRUE(eventually([&] { return defaultChanged.calls.load() >= 2; }));
  EXPECT_EQ(backend->deviceForSinkName("speaker"), speaker);  // IDs stay
  EXPECT_EQ(defaultChanged.offQueue.load() + otherAlive.offQueue.load(), 0);

  EXPECT_EQ(AudioObjectRemovePropertyListenerBlock(kAudioObjectSystemObject, &dOut, &queue, defaultChanged.block), 0);
  // Removing a listener from a device that is already gone still succeeds once. The second removal
  // finds no registration and is refused.
  EXPECT_EQ(AudioObjectRemovePropertyListenerBlock(other, &livn, &queue, otherAlive.block), 0);
  EXPECT_EQ(AudioObjectRemovePropertyListenerBlock(other, &livn, &queue, otherAlive.block), kAudioHardwareIllegalOperationError);
}

// An IO procedure that plays a 1 kHz sine and notes whether its time stamps lie ahead.
struct Sine {
  // In radians, and carried from one call to the next so the wave has no jump at buffer borders.
  // It is not atomic because the IO procedure alone touches it once started; the test reads just
  // the counters.
  double phase = 0;
  std::atomic<int> calls{0};
  std::atomic<int> stampsInThePast{0};
};

OSStatus sineProc(AudioObjectID, const AudioTimeStamp* now, const AudioBufferList*, const AudioTimeStamp*,
                  AudioBufferList* out, const AudioTimeStamp* outTime, void* client) {
  auto& s = *static_cast<Sine*>(client);
  s.calls.fetch_add(1, std::memory_order_relaxed);
  // A stamp without a valid host time counts as late too. The allowance of 1'000'000 is added to
  // the stamp instead of taken from the clock, so the unsigned values cannot wrap below zero.
  if (!(outTime->mFlags & kAudioTimeStampHostTimeValid) || outTime->mHostTime + 1'000'000 < AudioGetCurrentHostTime())
    s.stampsInThePast.fetch_add(1, std::memory_order_relaxed);
  (void)now;
  auto& b = out->mBuffers[0];
  const std::uint32_t c = b.mNumberChannels;
  // Frames, at 4 bytes per float sample: 3840 bytes of 2 channels give 3840 / 8 = 480.
  const std::uint32_t n = b.mDataByteSize / (4 * c);
  auto* f = static_cast<float*>(b.mData);
  for (std::uint32_t i = 0; i < n; ++i) {
    const float v = static_cast<float>(0.3 * std::sin(s.phase));
    // About 0.131 radians a frame, so 48 frames make one cycle. The step assumes a 48000 Hz
    // device; at 44100 Hz the tone would come out at 918.75 Hz.
    s.phase += 2 * M_PI * 1000 / 48000;
    for (std::uint32_t k = 0; k < c; ++k) f[i * c + k] = v;
  }
  return 0;
}

TEST_F(PulseDevices, OurPlaybackReachesTheChosenSinkAndOurOwnMutingTapLeavesItAlone) {
  auto backend = connect();
  ASSERT_NE(backend, nullptr);
  SpeakerRecorder& speaker = *speaker_;
  auto player = server_->paplay(tone440_);
  // The other program must be heard first, or its later absence would not show that the tap muted
  // it.
  ASSERT_TRUE(eventually([&] { return speaker.hears(440); }));

  const AudioObjectID device = backend->deviceForSinkName("speaker");
  Sine sine;
  AudioDeviceIOProcID proc = nullptr;
  // `sine` goes in as a bare pointer and comes back as `client`, so it must live until the
  // procedure is stopped and destroyed.
  ASSERT_EQ(AudioDeviceCreateIOProcID(device, sineProc, &sine, &proc), 0);
  ASSERT_EQ(AudioDeviceStart(device, proc), 0);
  EXPECT_TRUE(eventually([&] { return speaker.hears(1000) && speaker.hears(440); }));

  Capture capture;
  TapChain chain;
  ASSERT_EQ(chain.build(true, captureProc, &capture), 0);
  // The other program is muted and captured; ours still plays and is not captured.
  EXPECT_TRUE(eventually([&] { return speaker.hears(1000) && !speaker.hears(440, 0.01); }));
  // Waits for a full window of 4800 stereo frames (100 ms at 48000 Hz) that holds the other
  // program's tone. Without it, the check below that 1000 Hz is missing could pass on an empty
  // capture.
  EXPECT_TRUE(eventually([&] {
    auto r = capture.recent();
    return r.size() == 2 * 4800 && toneLevel(r.data(), 4800, 440) > 0.1;
  }));
  auto r = capture.recent();
  EXPECT_LT(toneLevel(r.data(), r.size() / 2, 1000), 0.01);

  EXPECT_EQ(AudioDeviceStop(device, proc), 0);
  // Taken after the stop and compared after the destroy, so a call in between would show.
  const int calls = sine.calls.load();
  EXPECT_EQ(AudioDeviceDestroyIOProcID(device, proc), 0);
  EXPECT_EQ(sine.calls.load(), calls);  // nothing runs after the stop
  // Keeps the next check from passing merely because the procedure hardly ran.
  EXPECT_GT(calls, 10);
  EXPECT_EQ(sine.stampsInThePast.load(), 0);
}

// A server that refuses module loads refuses the capture sink: a refusal, not the permission status.
class PulseRefusing : public PulseFixture {
  bool allowModuleLoading() const override { return false; }
};

TEST_F(PulseRefusing, RefusedCaptureSinkIsARefusalNotThePermissionStatusAndUnmutedTapsStillWork) {
  ASSERT_NE(connect(), nullptr);
  Capture muted;
  TapChain refused;
  EXPECT_EQ(refused.build(true, captureProc, &muted), kAudioHardwareIllegalOperationError);
  // A refused build leaves no tap ID behind.
  EXPECT_EQ(refused.tap, 0u);

  Capture probe;
  TapChain unmuted;
  ASSERT_EQ(unmuted.build(false, captureProc, &probe), 0);
  // Silence counts: the probe only needs buffers with data.
  EXPECT_TRUE(eventually([&] { return probe.count.load() > 4800; }));
  AudioStreamBasicDescription format;
  AudioObjectPropertyAddress tfmt = global(kAudioTapPropertyFormat);
  std::uint32_t size = sizeof(format);
  // `format` is uninitialised until this succeeds, so a failure has to end the test before the
  // fields are read.
  ASSERT_EQ(AudioObjectGetPropertyData(unmuted.tap, &tfmt, 0, nullptr, &size, &format), 0);
  EXPECT_EQ(format.mSampleRate, 48000.0);
  EXPECT_EQ(format.mChannelsPerFrame, 2u);
  EXPECT_EQ(format.mBitsPerChannel, 32u);
  EXPECT_TRUE(format.mFormatFlags & kAudioFormatFlagIsFloat);
  EXPECT_FALSE(format.mFormatFlags & kAudioFormatFlagIsNonInterleaved);
}

// The choice of backend needs no server: a pulse backend that cannot connect is an error.
TEST(PulseSelection, TheVariableChoosesAndAPulseFailureNeverFallsBackToSim) {
  // One unreachable server serves every case below, so the sim choice succeeding with it shows
  // that sim does not depend on that server.
  pulseaudio_backend::Config config;
  config.server = "unix:/nonexistent/marlo-test/native";
  std::string error;

  ::setenv(pulseaudio_backend::kBackendVariable, "pulse", 1);
  // The variable outranks the kind passed in: sim is the argument here, yet pulse is tried, fails,
  // and leaves nothing installed.
  EXPECT_FALSE(pulseaudio_backend::installSelectedBackend(pulseaudio_backend::BackendKind::sim, config, &error));
  EXPECT_THAT(error, ::testing::HasSubstr("pulse audio backend is unavailable"));
  EXPECT_EQ(ca::installedBackend(), nullptr);

  ::setenv(pulseaudio_backend::kBackendVariable, "alsa", 1);
  // An unknown value is an error as well, and does not fall through to the sim argument.
  EXPECT_FALSE(pulseaudio_backend::installSelectedBackend(pulseaudio_backend::BackendKind::sim, config, &error));
  EXPECT_THAT(error, ::testing::HasSubstr("MARLO_AUDIO_BACKEND must be \"pulse\" or \"sim\""));
  EXPECT_EQ(ca::installedBackend(), nullptr);

  ::setenv(pulseaudio_backend::kBackendVariable, "sim", 1);
  // The opposite pairing: the argument is pulse and the variable picks sim.
  auto sim = pulseaudio_backend::installSelectedBackend(pulseaudio_backend::BackendKind::pulse, config, &error);
  ASSERT_TRUE(sim);
  EXPECT_EQ(sim->kind, pulseaudio_backend::BackendKind::sim);
  ASSERT_NE(sim->sim, nullptr);
  // The installed backend is global state. It is cleared again below, because the last check
  // expects none after a failed install.
  EXPECT_EQ(ca::installedBackend(), sim->backend);
  EXPECT_NE(sim->sim->defaultOutput(), 0u);
  ca::installBackend(nullptr);

  ::unsetenv(pulseaudio_backend::kBackendVariable);
  // With the variable unset the argument decides, so pulse is tried and fails.
  EXPECT_FALSE(pulseaudio_backend::installSelectedBackend(pulseaudio_backend::BackendKind::pulse, config, &error));
  EXPECT_EQ(ca::installedBackend(), nullptr);
}

}  // namespace
}  // namespace pulsetest
