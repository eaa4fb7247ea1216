#include "SpeakerMonitor.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

#include "HeadlessAudio.h"
#include "coreaudio/hardware.h"
#include "coreaudio/tap_description.h"

namespace headless {

using namespace ca;

namespace {

std::string statusText(const char* what, OSStatus status) {
  return std::string(what) + " failed (" + std::to_string(status) + ")";
}

OSStatus silence(AudioObjectID, const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp*, AudioBufferList*,
                 const AudioTimeStamp*, void*) {
  return 0;  // the buffers come zeroed
}

}  // namespace

constexpr double kRingSeconds = 4;
// A sound server held up for a while (frozen, then continued) renders what it missed at once and
// hands the monitor's backlog over in one burst, up to the most it keeps for a record stream
// (4 MiB for PulseAudio and PipeWire's pulse server: 524288 stereo float frames, 10.9 s at
// 48 kHz), far faster than the writer's period: the ring holds that much besides.
constexpr std::size_t kServerBacklogFrames = (std::size_t{4} << 20) / (2 * sizeof(float));
constexpr auto kWritePeriod = std::chrono::milliseconds(20);

std::unique_ptr<SpeakerMonitor> SpeakerMonitor::start(const std::string& path, std::string* error) {
  std::unique_ptr<SpeakerMonitor> m(new SpeakerMonitor());
  // A silent stream of our own on the device first: a sound server renders a sink ahead by the
  // shortest latency its streams ask for (a player that asks for none leaves it at seconds), and
  // a monitor's timing shifts by that much whenever it changes. With ours there from the start,
  // the engine's playback stream joining later changes nothing.
  const AudioObjectPropertyAddress dOut{kAudioHardwarePropertyDefaultOutputDevice, kAudioObjectPropertyScopeGlobal,
                                        kAudioObjectPropertyElementMain};
  std::uint32_t size = sizeof(m->device_);
  if (OSStatus st = AudioObjectGetPropertyData(kAudioObjectSystemObject, &dOut, 0, nullptr, &size, &m->device_)) {
    *error = statusText("finding the default output", st);
    return nullptr;
  }
  if (OSStatus st = AudioDeviceCreateIOProcID(m->device_, &silence, nullptr, &m->silentProc_);
      st || (st = AudioDeviceStart(m->device_, m->silentProc_))) {
    *error = statusText("a silent stream on the default output", st);
    return nullptr;
  }
  // Everything but this process: our own playback is heard on the device, not through a tap of
  // our streams, so excluding ourselves changes nothing of what the device plays.
  const AudioObjectPropertyAddress id2p{kAudioHardwarePropertyTranslatePIDToProcessObject,
                                        kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
  const auto pid = static_cast<std::int32_t>(::getpid());
  AudioObjectID self = 0;
  size = sizeof(self);
  AudioObjectGetPropertyData(kAudioObjectSystemObject, &id2p, sizeof(pid), &pid, &size, &self);
  auto d = CATapDescription::stereoGlobalTapButExcludeProcesses(self ? std::vector<AudioObjectID>{self}
                                                                     : std::vector<AudioObjectID>{});
  d.name = "marlo-live-headless speaker";
  d.isPrivate = true;
  d.muteBehavior = CATapMuteBehavior::CATapUnmuted;
  if (OSStatus st = AudioHardwareCreateProcessTap(d, &m->tap_)) {
    *error = statusText("tapping the speaker", st);
    return nullptr;
  }
  AudioStreamBasicDescription format{};
  size = sizeof(format);
  const AudioObjectPropertyAddress tfmt{kAudioTapPropertyFormat, kAudioObjectPropertyScopeGlobal,
                                        kAudioObjectPropertyElementMain};
  if (OSStatus st = AudioObjectGetPropertyData(m->tap_, &tfmt, 0, nullptr, &size, &format);
      st || !(format.mSampleRate >= 8000 && format.mSampleRate <= 384000)) {
    *error = st ? statusText("reading the speaker tap's format", st) : "the speaker tap reported an unusable rate";
    return nullptr;
  }
  m->rate_ = format.mSampleRate;
  m->ring_ = std::make_unique<FrameRing>(static_cast<std::size_t>(kRingSeconds * m->rate_) + kServerBacklogFrames);
  m->file_ = AudioFileWriter::open(path, m->rate_, error);
  if (!m->file_) return nullptr;
  m->writer_ = std::thread([raw = m.get()] { raw->writeLoop(); });
  const AggregateDeviceDescription aggregate = {{"name", "marlo-live-headless speaker"},
                                                {"uid", "marlo-live-headless." + makeUUIDString()},
                                                {"private", true},
                                                {"tapautostart", true},
                                                {"taps", {{{"uid", d.uuid}, {"drift", true}}}}};
  if (OSStatus st = AudioHardwareCreateAggregateDevice(aggregate, &m->aggregate_)) {
    *error = statusText("an aggregate over the speaker tap", st);
    return nullptr;
  }
  if (OSStatus st = AudioDeviceCreateIOProcID(m->aggregate_, &SpeakerMonitor::ioProc, m.get(), &m->proc_)) {
    *error = statusText("the speaker recording's IO procedure", st);
    return nullptr;
  }
  if (OSStatus st = AudioDeviceStart(m->aggregate_, m->proc_)) {
    *error = statusText("starting the speaker recording", st);
    return nullptr;
  }
  return m;
}

SpeakerMonitor::~SpeakerMonitor() {
  std::string ignored;
  finish(&ignored);
}

void SpeakerMonitor::stop() {
  if (proc_) {
    AudioDeviceStop(aggregate_, proc_);
    AudioDeviceDestroyIOProcID(aggregate_, proc_);
    proc_ = nullptr;
  }
  if (aggregate_) AudioHardwareDestroyAggregateDevice(aggregate_);
  aggregate_ = 0;
  if (tap_) AudioHardwareDestroyProcessTap(tap_);
  tap_ = 0;
  if (silentProc_) {
    AudioDeviceStop(device_, silentProc_);
    AudioDeviceDestroyIOProcID(device_, silentProc_);
    silentProc_ = nullptr;
  }
}

std::vector<std::int64_t> SpeakerMonitor::sortedFigures() const {
  const std::size_t count = std::min(figureCount_.load(std::memory_order_acquire), kFigures);
  std::vector<std::int64_t> newest(count);
  for (std::size_t i = 0; i < count; ++i) newest[i] = figures_[i].load(std::memory_order_relaxed);
  std::sort(newest.begin(), newest.end());
  return newest;
}

std::uint64_t SpeakerMonitor::startHostNs() const {
  const auto figures = sortedFigures();
  if (figures.empty()) return 0;
  return static_cast<std::uint64_t>(std::max<std::int64_t>(0, figures[figures.size() / 2]));
}

std::uint64_t SpeakerMonitor::recordedUntilHostNs() const {
  const std::uint64_t start = startHostNs();
  if (start == 0) return 0;
  const auto frames = static_cast<double>(ring_->pushed() + ring_->dropped());
  return start + static_cast<std::uint64_t>(frames * 1e9 / rate_);
}

std::uint64_t SpeakerMonitor::startUncertaintyNs() const {
  const auto figures = sortedFigures();
  if (figures.empty()) return 0;
  return static_cast<std::uint64_t>(figures[figures.size() / 2] - figures[figures.size() / 10]);
}

void SpeakerMonitor::drain() {
  ring_->drain([this](const float* samples, std::size_t frames) {
    if (!writeFailed_ && !file_->append(samples, frames)) writeFailed_ = true;
  });
}

void SpeakerMonitor::writeLoop() {
  std::unique_lock lock(wake_);
  for (;;) {
    const bool last = stopping_;
    lock.unlock();
    drain();
    lock.lock();
    if (last) return;
    wakeUp_.wait_for(lock, kWritePeriod, [this] { return stopping_; });
  }
}

bool SpeakerMonitor::finish(std::string* error) {
  stop();
  if (writer_.joinable()) {
    {
      std::lock_guard lock(wake_);
      stopping_ = true;
    }
    wakeUp_.notify_all();
    writer_.join();
  }
  if (!file_) return true;
  const bool closed = file_->close();
  file_.reset();
  if (writeFailed_ || !closed) {
    *error = "the file did not take every frame";
    return false;
  }
  if (const auto lost = ring_->dropped()) {
    *error = std::to_string(lost) + " frames were dropped: writing the file fell behind the sound server";
    return false;
  }
  return true;
}

OSStatus SpeakerMonitor::ioProc(AudioObjectID, const AudioTimeStamp* inNow, const AudioBufferList* in,
                                const AudioTimeStamp*, AudioBufferList*, const AudioTimeStamp*, void* client) {
  auto& m = *static_cast<SpeakerMonitor*>(client);
  if (!in || in->mNumberBuffers == 0) return 0;
  const AudioBuffer& b = in->mBuffers[0];
  if (b.mNumberChannels != 2 || !b.mData || b.mDataByteSize < 2 * sizeof(float)) return 0;
  const std::size_t n = b.mDataByteSize / (2 * sizeof(float));
  const auto* samples = static_cast<const float*>(b.mData);
  if (std::any_of(samples, samples + 2 * n, [](float x) { return std::abs(x) > kHeardAbove; }))
    m.heardFrames_.store(m.heardFrames_.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
  const std::uint64_t at = m.ring_->pushed() + m.ring_->dropped();  // the recording's frame this buffer starts at
  if (inNow && (inNow->mFlags & kAudioTimeStampHostTimeValid)) {
    // The buffer's last frame was heard by now: frame 0 about now minus the frames up to the
    // buffer's end.
    const auto figure = static_cast<std::int64_t>(AudioConvertHostTimeToNanos(inNow->mHostTime)) -
                        static_cast<std::int64_t>(static_cast<double>(at + n) * 1e9 / m.rate_);
    const std::size_t k = m.figureCount_.load(std::memory_order_relaxed);
    m.figures_[k % kFigures].store(figure, std::memory_order_relaxed);
    m.figureCount_.store(k + 1, std::memory_order_release);
  }
  m.ring_->push(static_cast<const float*>(b.mData), n);
  return 0;
}

}  // namespace headless
