/*
 * Joins the capture, the playback graph, the property monitor and the routing arbitration behind
 * one object, and reads the default output device through property helpers that throw on a failed
 * read. Changes from the capture and the graph travel through a shared handler slot, which
 * startMonitoring() fills and stopMonitoring() clears, while the monitor gets the handler
 * directly. Replacement parts are built aside and swapped in only after they started or were
 * configured, so a throw leaves the member as it was. The members have no lock of their own, so
 * calls must come one at a time.
 */
#include "Audio/MacSystemAudioRoute.h"

#include <cmath>
#include <exception>
#include <string>
#include <utility>

#include "Audio/CoreAudioProperty.h"
#include "Audio/LiveNativeStemOutput.h"
#include "Engine/LiveSessionHandle.h"
#include "Models/LiveError.h"
#include "avfaudio/routing_arbiter.h"
#include "coreaudio/hardware.h"

namespace marlo {

namespace {

using coreaudio::mainAddress;
using coreaudio::selectorText;

// Throws instead of returning the initial 0 on failure, because 0 can be a real answer, for a
// latency for instance.
std::uint32_t uint32Property(ca::AudioObjectID object, ca::AudioObjectPropertySelector selector,
                             ca::AudioObjectPropertyScope scope = ca::kAudioObjectPropertyScopeGlobal) {
  std::uint32_t value = 0;
  const ca::OSStatus status = coreaudio::readValue(object, mainAddress(selector, scope), &value);
  if (status != ca::kAudioHardwareNoError)
    throw LiveError::coreAudio("Read CoreAudio integer property " + selectorText(selector), status);
  return value;
}

double float64Property(ca::AudioObjectID object, ca::AudioObjectPropertySelector selector,
                       ca::AudioObjectPropertyScope scope = ca::kAudioObjectPropertyScopeGlobal) {
  double value = 0;
  const ca::OSStatus status = coreaudio::readValue(object, mainAddress(selector, scope), &value);
  if (status != ca::kAudioHardwareNoError)
    throw LiveError::coreAudio("Read CoreAudio floating-point property " + selectorText(selector), status);
  return value;
}

// A null reference is an error; an empty text is a valid answer.
std::string stringProperty(ca::AudioObjectID object, ca::AudioObjectPropertySelector selector) {
  ca::StringRef value;
  const ca::OSStatus status = coreaudio::readString(object, mainAddress(selector), &value);
  if (status != ca::kAudioHardwareNoError)
    throw LiveError::coreAudio("Read CoreAudio string property " + selectorText(selector), status);
  if (value.isNull()) throw LiveError::message("CoreAudio returned an empty string property");
  return value.str();
}

// A successful read is not enough: the system answers with object 0 when there is no default
// output device.
ca::AudioObjectID defaultOutputDeviceID() {
  ca::AudioObjectID device = 0;
  const ca::OSStatus status = coreaudio::readValue(
      ca::kAudioObjectSystemObject, mainAddress(ca::kAudioHardwarePropertyDefaultOutputDevice), &device);
  if (status != ca::kAudioHardwareNoError) throw LiveError::coreAudio("Read default output device", status);
  if (device == 0) throw LiveError::message("No default output device is available");
  return device;
}

// The alive check comes first, so a device that has gone fails with that message and not with the
// error of some later read.
OutputDeviceDescriptor outputDeviceDescriptor(ca::AudioObjectID device) {
  if (uint32Property(device, ca::kAudioDevicePropertyDeviceIsAlive) != 1)
    throw LiveError::message("The default output device is not available");
  OutputDeviceDescriptor d;
  d.id = device;
  const std::optional<std::uint32_t> rate =
      OutputDeviceDescriptor::describedSampleRate(float64Property(device, ca::kAudioDevicePropertyNominalSampleRate));
  if (!rate) throw LiveError::message("The default output device reported an unusable sample rate");
  d.sampleRate = *rate;
  d.uid = stringProperty(device, ca::kAudioDevicePropertyDeviceUID);
  d.name = stringProperty(device, ca::kAudioObjectPropertyName);
  d.bufferFrames = uint32Property(device, ca::kAudioDevicePropertyBufferFrameSize);
  // Latency and safety offset belong to a direction, and a device with inputs may report other
  // values there, hence the output scope.
  d.deviceLatencyFrames = uint32Property(device, ca::kAudioDevicePropertyLatency, ca::kAudioObjectPropertyScopeOutput);
  d.safetyOffsetFrames =
      uint32Property(device, ca::kAudioDevicePropertySafetyOffset, ca::kAudioObjectPropertyScopeOutput);
  return d;
}

}  // namespace

MacSystemAudioRoute::MacSystemAudioRoute(LivePitchShiftProviderFactoryRef pitchShiftProviderFactory,
                                         dispatch::TimeSource& time)
    : capture_(time), pitchShiftProviderFactory_(std::move(pitchShiftProviderFactory)), time_(time) {}

// Monitoring ends first, so the handler slot is already empty while the graph and the capture are
// torn down. An exception must not leave a destructor, so errors of stop() end here, and
// arbitration is left even then.
MacSystemAudioRoute::~MacSystemAudioRoute() {
  stopMonitoring();
  try {
    stop();
  } catch (...) {
    // The route is going away; what could be released was released.
  }
  leaveRoutingArbitration();
  while (unmarkedArbitrationBegins_ > 0) leaveUnmarkedRoutingArbitration();
}

void MacSystemAudioRoute::beginRoutingArbitration(ArbitrationCompletion completion) {
  // Nothing is counted on this path, so the caller owes no extra leave for it.
  if (routingArbitrationActive_) {
    if (completion) completion();
    return;
  }
  // The arbiter keeps a copyable callback; the job is move-only.
  auto job = std::make_shared<ArbitrationCompletion>(std::move(completion));
  // Counted when asked, not when answered, so the destructor also leaves a begin whose answer is
  // still on its way. The callback runs on another queue and does not touch the counter.
  ++unmarkedArbitrationBegins_;
  av::AVAudioRoutingArbiter::shared().beginArbitration(
      av::AVAudioRoutingArbitrationCategory::playAndRecord, [job](bool, const std::optional<av::Error>&) {
        // The callback holds only the job and not the route, so it may arrive after the route is
        // gone.
        if (*job) (*job)();
      });
}

// Turns one outstanding begin into the active one. With two begins outstanding, marking one makes
// the count 1 and sets the flag; leaveUnmarkedRoutingArbitration() and leaveRoutingArbitration()
// then leave once each, two leaves for two begins.
void MacSystemAudioRoute::markRoutingArbitrationActive() {
  if (unmarkedArbitrationBegins_ > 0) --unmarkedArbitrationBegins_;
  routingArbitrationActive_ = true;
}

void MacSystemAudioRoute::leaveUnmarkedRoutingArbitration() {
  if (unmarkedArbitrationBegins_ == 0) return;
  --unmarkedArbitrationBegins_;
  av::AVAudioRoutingArbiter::shared().leaveArbitration();
}

void MacSystemAudioRoute::leaveRoutingArbitration() {
  if (!routingArbitrationActive_) return;
  av::AVAudioRoutingArbiter::shared().leaveArbitration();
  routingArbitrationActive_ = false;
}

OutputDeviceDescriptor MacSystemAudioRoute::defaultOutputDevice() const {
  return outputDeviceDescriptor(defaultOutputDeviceID());
}

// The slot is looked up at each call, so a tap or graph made earlier reaches whichever handler is
// set now. The locked pointer keeps the slot alive until the call returns.
MacSystemAudioRouteChangeHandler MacSystemAudioRoute::forwarder() const {
  return [slot = std::weak_ptr(changeHandler_)](const MacSystemAudioRouteChange& change) {
    if (const auto handler = slot.lock()) (*handler)(change);
  };
}

void MacSystemAudioRoute::acquireMute() { capture_.acquireMute(forwarder()); }

void MacSystemAudioRoute::rebuildPlayback(std::shared_ptr<LiveSessionHandle> session,
                                          const OutputDeviceDescriptor& device) {
  // The old graph falls silent before the new one is configured, so the two never play together.
  if (playback_) playback_->stop();
  auto next = std::make_shared<MacStemPlaybackGraph>(pitchShiftProviderFactory_, time_);
  next->configure(std::move(session), device, mix_, forwarder());  // on failure `next` goes
  playback_ = std::move(next);
}

void MacSystemAudioRoute::discardPlayback() {
  // The member is emptied before the stop, and the local reference keeps the graph alive until
  // stop() has returned.
  if (const std::shared_ptr<MacStemPlaybackGraph> graph = std::move(playback_)) graph->stop();
}

void MacSystemAudioRoute::setMix(const MacNativeMix& mix, double rampMilliseconds) {
  mix_ = mix;
  if (playback_) playback_->setMix(mix_, rampMilliseconds);
}

bool MacSystemAudioRoute::isOutputStarved() const {
  // An empty queue is normal before the player has started, so only a started player can count as
  // starved.
  if (!playback_ || !playback_->playerStarted()) return false;
  const std::shared_ptr<LiveNativeStemOutput> output = playback_->nativeOutput();
  return output && output->queuedFrameCount() == 0;
}

std::optional<double> MacSystemAudioRoute::outputPeakDBFS() const {
  if (!playback_) return std::nullopt;
  const std::shared_ptr<LiveSessionHandle> session = playback_->session();
  if (!session) return std::nullopt;
  return peakDBFS(session->calls().nativeOutputPeak(session->raw()));
}

std::uint64_t MacSystemAudioRoute::retainedFrames() const {
  const std::shared_ptr<LiveNativeStemOutput> output = playback_ ? playback_->nativeOutput() : nullptr;
  return output ? output->retainedFrameCount() : 0;
}

std::uint64_t MacSystemAudioRoute::scheduledFrames() const {
  const std::shared_ptr<LiveNativeStemOutput> output = playback_ ? playback_->nativeOutput() : nullptr;
  return output ? output->queuedFrameCount() : 0;
}

void MacSystemAudioRoute::startMonitoring(const OutputDeviceDescriptor& device,
                                          MacSystemAudioRouteChangeHandler onChange) {
  changeHandler_->set(onChange);
  auto next = std::make_unique<CoreAudioRouteMonitor>(time_);
  next->start(device.id, std::move(onChange));  // on failure `next` goes, the old one stays
  // The new monitor already runs when the old one stops, so no change falls into a gap between
  // them; for a moment both are listening.
  std::unique_ptr<CoreAudioRouteMonitor> previous = std::exchange(monitor_, std::move(next));
  if (previous) previous->stop();
}

void MacSystemAudioRoute::stopMonitoring() {
  if (const std::unique_ptr<CoreAudioRouteMonitor> monitor = std::move(monitor_)) monitor->stop();
  changeHandler_->clear();
}

bool MacSystemAudioRoute::isRecentSignal(std::optional<std::uint64_t> lastSignalNs, std::uint64_t nowNs,
                                         std::uint64_t maximumAgeNs) {
  // A signal time later than now must be refused before the subtraction, which is unsigned and
  // would wrap to a huge age. With now 1000 and a maximum age of 100, a signal at 900 is recent
  // and one at 899 is not.
  if (!lastSignalNs || *lastSignalNs == 0 || *lastSignalNs > nowNs) return false;
  return nowNs - *lastSignalNs <= maximumAgeNs;
}

std::optional<double> MacSystemAudioRoute::peakDBFS(double peak) {
  // Written as a negated comparison so that NaN is refused along with 0 and negative peaks. A peak
  // of 1.0 gives 0 dBFS and 0.5 about -6.02.
  if (!(peak > 0)) return std::nullopt;
  return 20.0 * std::log10(peak);
}

void MacSystemAudioRoute::stop() {
  discardPlayback();
  std::exception_ptr failure;
  try {
    capture_.stopCapture();
  } catch (...) {
    // The error is kept and not thrown yet, because leaving here would skip the release and keep
    // the system's audio muted.
    failure = std::current_exception();
  }
  try {
    capture_.releaseMute();
  } catch (...) {
    // The first failure wins: if both steps throw, the release's error is dropped and the caller
    // sees the capture's.
    if (!failure) failure = std::current_exception();
  }
  if (failure) std::rethrow_exception(failure);
}

}  // namespace marlo
