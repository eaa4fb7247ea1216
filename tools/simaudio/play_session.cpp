/*
 * Runs one simulated playback: sets up a server with a single output device, plays a file or a
 * generated tone into it, and fills a report from what the device recorded. Time moves in up to
 * three stretches, before, during and after the muting tap, each through pass(). In the middle one
 * a private aggregate device reads the tap, and its IO procedure appends to a buffer allocated
 * beforehand. Recording, source and tap are each set up before the stretch they belong to, and
 * results tied to the tap are gathered around its teardown.
 */
#include "play_session.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

#include <sndfile.h>

#include "coreaudio/backend.h"
#include "coreaudio/hardware.h"
#include "simaudio/server.h"

namespace simaudio::tool {

namespace {

using namespace ca;

// What the capture IO procedure writes: preallocated, so the IO thread never allocates.
struct Capture {
  std::vector<float> frames;  // interleaved stereo
  std::size_t used = 0;       // samples
  // Host time of the first captured buffer; 0 means that none has given a valid time.
  std::uint64_t firstHostNs = 0;
  std::atomic<bool> overflow{false};
};

// Appends each input buffer to the Capture passed as `client`. Samples beyond its end are dropped,
// since growing the vector would allocate on the IO thread.
OSStatus captureProc(AudioObjectID, const AudioTimeStamp*, const AudioBufferList* in, const AudioTimeStamp* inTime,
                     AudioBufferList*, const AudioTimeStamp*, void* client) {
  auto& c = *static_cast<Capture*>(client);
  if (!in || in->mNumberBuffers == 0 || !in->mBuffers[0].mData || in->mBuffers[0].mNumberChannels != 2) return 0;
  // `used` is 0 until samples are stored, so later buffers leave the start time alone.
  if (c.used == 0 && (inTime->mFlags & kAudioTimeStampHostTimeValid)) c.firstHostNs = AudioConvertHostTimeToNanos(inTime->mHostTime);
  const std::size_t samples = in->mBuffers[0].mDataByteSize / sizeof(float);
  const std::size_t room = c.frames.size() - c.used;
  // With room for 1000 samples and a buffer of 1024, the first 1000 are copied and 24 are dropped.
  const std::size_t n = samples < room ? samples : room;
  const auto* data = static_cast<const float*>(in->mBuffers[0].mData);
  std::copy(data, data + n, c.frames.begin() + static_cast<std::ptrdiff_t>(c.used));
  c.used += n;
  if (n < samples) c.overflow.store(true, std::memory_order_relaxed);
  return 0;
}

// `count` is in stereo frames, so `frames` must hold twice as many samples.
bool writeWav(const std::string& path, const float* frames, std::size_t count, double rate, std::string* error) {
  SF_INFO info{};
  info.samplerate = static_cast<int>(std::lround(rate));
  info.channels = 2;
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  if (!f) {
    *error = "cannot write " + path + ": " + sf_strerror(nullptr);
    return false;
  }
  sf_writef_float(f, frames, static_cast<sf_count_t>(count));
  sf_close(f);
  return true;
}

// Moves time forward by `seconds`: stepping the manual clock, or sleeping on the real one.
void pass(Server& server, double seconds) {
  // A stretch may be empty, such as the one before a tap held from second 0.
  if (seconds <= 0) return;
  const auto d = std::chrono::nanoseconds(std::llround(seconds * 1e9));
  if (server.clockMode() == ClockMode::manual) {
    server.advance(d);
  } else {
    std::this_thread::sleep_for(d);
  }
}

}  // namespace

bool runPlay(const PlayOptions& o, PlayReport* report, std::string* error) {
  // Lets the code below set *error without testing for null each time.
  std::string ignored;
  if (!error) error = &ignored;
  // Written as !(x > 0) so that NaN is rejected too.
  if (!(o.seconds > 0) || !(o.deviceRate > 0)) {
    *error = "the duration and the device rate must be positive";
    return false;
  }
  const bool tap = o.muteFrom.has_value();
  // With 5 seconds and a mute from 3 to 9, the tap is held from 3 to 5; without an end it is held
  // to the last second. Without a tap both bounds equal the duration, so the first pass() covers
  // the whole run and the last one does nothing.
  const double from = tap ? std::clamp(*o.muteFrom, 0.0, o.seconds) : o.seconds;
  const double to = tap ? std::clamp(o.muteTo.value_or(o.seconds), from, o.seconds) : o.seconds;

  Server::Config config;
  config.clock = o.realtime ? ClockMode::realtime : ClockMode::manual;
  auto server = Server::create(config);
  BackendScope installed(server);

  OutputDeviceSpec setup;
  setup.uid = "simaudio-speakers";
  setup.name = "Simulated Speakers";
  setup.sampleRate = o.deviceRate;
  setup.bufferFrames = o.bufferFrames;
  setup.latencyFrames = o.latencyFrames;
  setup.safetyOffsetFrames = o.safetyOffsetFrames;
  const AudioObjectID device = server->addOutputDevice(setup);
  if (!o.speakerPath.empty() && !server->recordToFile(device, o.speakerPath)) {
    *error = "cannot write " + o.speakerPath;
    return false;
  }
  server->recordToMemory(device);  // for the report's frame count

  SourceSpec source;
  source.path = o.input;
  if (o.input.empty()) {
    if (!(o.toneHz > 0)) {
      *error = "no input file and no tone";
      return false;
    }
    // One second of the tone, looped: 44,100 frames hold a whole number of periods for whole Hz.
    source.sampleRate = 44100;
    // Both channels carry the same sine with a peak of 0.25. At 441 Hz a period is 100 frames, so
    // the second holds 441 of them and the loop joins without a step.
    source.frames.resize(2 * 44100);
    for (std::size_t i = 0; i < 44100; ++i)
      source.frames[2 * i] = source.frames[2 * i + 1] =
          static_cast<float>(0.25 * std::sin(2 * 3.14159265358979323846 * o.toneHz * static_cast<double>(i) / 44100));
  }
  // The generated tone is one second long, so it always loops.
  source.loop = o.loop || o.input.empty();
  source.gain = o.gain;
  source.name = "system";
  if (server->addSource(source, error) == 0) return false;

  PlayReport r;
  r.deviceRate = o.deviceRate;
  Capture capture;
  pass(*server, from);
  if (tap) {
    AudioStreamBasicDescription format{};
    const std::int32_t self = config.clientPid;
    AudioObjectID me = 0;
    std::uint32_t size = sizeof me;
    const AudioObjectPropertyAddress id2p{kAudioHardwarePropertyTranslatePIDToProcessObject, kAudioObjectPropertyScopeGlobal,
                                          kAudioObjectPropertyElementMain};
    AudioObjectGetPropertyData(kAudioObjectSystemObject, &id2p, sizeof self, &self, &size, &me);
    // `me` stays 0 when the lookup yields no process object; the exclusion list is then empty
    // rather than holding an ID of 0.
    auto description = CATapDescription::stereoGlobalTapButExcludeProcesses(me ? std::vector<AudioObjectID>{me} : std::vector<AudioObjectID>{});
    description.name = "simaudio muting tap";
    description.isPrivate = true;
    description.muteBehavior = CATapMuteBehavior::CATapMuted;
    AudioObjectID tapID = 0;
    OSStatus status = AudioHardwareCreateProcessTap(description, &tapID);
    if (status != 0) {
      *error = "AudioHardwareCreateProcessTap failed with status " + std::to_string(status);
      return false;
    }
    // Read before any more time passes, so it marks the start of the muting. Device frame 48,000
    // with a latency of 256 is heard at speaker frame 48,256.
    r.mutedFrom = server->deviceFrameCounter(device) + o.latencyFrames;
    size = sizeof format;
    const AudioObjectPropertyAddress tfmt{kAudioTapPropertyFormat, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
    AudioObjectGetPropertyData(tapID, &tfmt, 0, nullptr, &size, &format);
    r.captureRate = format.mSampleRate;
    // Counted in samples: the held time plus one second of slack, and one largest IO buffer. For 2
    // seconds at 48,000 Hz that is 2 * 3 * 48,000 = 288,000 plus the buffer. It must be sized
    // before the device starts.
    capture.frames.assign(static_cast<std::size_t>(2 * (to - from + 1) * r.captureRate) + 2 * Server::kMaxIOFrames, 0.0f);

    // Interleaved stereo is the layout captureProc accepts; it skips buffers with another channel
    // count.
    server->setAggregateIOConfig({o.captureBufferFrames, InputLayout::interleavedStereo, true, InputShape::normal});
    const AggregateDeviceDescription aggregate = {
        {kAudioAggregateDeviceNameKey, "simaudio capture"},
        {kAudioAggregateDeviceUIDKey, "simaudio.capture." + makeUUIDString()},
        {kAudioAggregateDeviceIsPrivateKey, true},
        {kAudioAggregateDeviceTapAutoStartKey, true},
        {kAudioAggregateDeviceTapListKey, {{{kAudioSubTapUIDKey, description.uuid}, {kAudioSubTapDriftCompensationKey, true}}}}};
    AudioObjectID aggregateID = 0;
    AudioDeviceIOProcID proc = nullptr;
    status = AudioHardwareCreateAggregateDevice(aggregate, &aggregateID);
    // Each step runs only if the one before succeeded, so `status` keeps the first failure.
    if (status == 0) status = AudioDeviceCreateIOProcID(aggregateID, captureProc, &capture, &proc);
    if (status == 0) status = AudioDeviceStart(aggregateID, proc);
    if (status != 0) {
      *error = "cannot start the capture: status " + std::to_string(status);
      // The ID is still 0 when creating the aggregate itself failed, and then only the tap needs
      // destroying.
      if (aggregateID) AudioHardwareDestroyAggregateDevice(aggregateID);
      AudioHardwareDestroyProcessTap(tapID);
      return false;
    }
    pass(*server, to - from);
    // Teardown in the reverse order of creation; each returns after the IO cycle in flight.
    AudioDeviceStop(aggregateID, proc);
    AudioDeviceDestroyIOProcID(aggregateID, proc);
    // The count is looked up by ID in the server's list, so it is read before the aggregate is
    // destroyed.
    for (const auto& a : server->aggregates())
      if (a.id == aggregateID) r.captureUnderruns = a.underruns;
    AudioHardwareDestroyAggregateDevice(aggregateID);
    AudioHardwareDestroyProcessTap(tapID);
    // Taken once the tap is gone, so that the range covers the whole time it was held.
    r.mutedTo = server->deviceFrameCounter(device) + o.latencyFrames;
    r.captureFrames = capture.used / 2;
    // The time since the sink started is turned into device frames: 0.5 seconds at 48,000 Hz is
    // 24,000, and a latency of 256 makes it 24,256. With no host time the field stays 0.
    if (capture.firstHostNs)
      r.captureFirstFrame = o.latencyFrames + static_cast<std::uint64_t>(std::llround(
          static_cast<double>(capture.firstHostNs - server->sinkStartHostNs(device)) * o.deviceRate / 1e9));
  }
  pass(*server, o.seconds - to);
  server->closeSinks();
  const std::vector<float> speaker = server->sinkFrames(device);
  r.speakerFrames = speaker.size() / 2;
  for (std::size_t i = 0; i < speaker.size(); ++i)
    if (speaker[i] != 0.0f) {
      // Halving maps either channel to its frame: sample 7 is the right side of frame 3. For a
      // silent recording the field stays empty.
      r.firstSoundFrame = i / 2;
      break;
    }
  if (!o.capturePath.empty() && tap && !writeWav(o.capturePath, capture.frames.data(), capture.used / 2, r.captureRate, error))
    return false;
  // Filled only on success; the failure returns above leave the caller's report as it was.
  if (report) *report = r;
  return true;
}

}  // namespace simaudio::tool
