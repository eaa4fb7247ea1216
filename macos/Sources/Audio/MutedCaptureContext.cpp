/*
 * Carries captured audio from the device's IO callback to a live session through a ring, so the
 * callback does no conversion. receive() checks and interleaves a buffer, then writes it; the
 * worker reads chunks, resamples them when the rates differ and passes them to deliver(), where a
 * gate decides whether they reach the session. Errors take the same path: the callback parks a
 * status in the ring and the worker reports it. The ring's running flag governs the worker, so it
 * is set before the worker is queued and cleared before the join.
 */
#include "Audio/MutedCaptureContext.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <new>
#include <utility>

#include "Engine/LiveSessionHandle.h"
#include "Models/LiveError.h"
#include "avfaudio/converter.h"
#include "coreaudio/hardware.h"

namespace marlo {

namespace {

using namespace std::chrono_literals;

// Used by the worker on an empty ring and by joinWorker() between its checks.
constexpr dispatch::Duration kEmptyRingSleep = 1ms;
// Headroom above the exact rate ratio, since a resampler may release frames held back from earlier
// chunks.
constexpr std::uint32_t kConverterSlackFrames = 512;

LiveError conversionPathUnavailable() { return LiveError::message("Unable to create the native capture conversion path"); }

// Both ends of the pipeline rely on this layout: the worker treats planes[0] as left/right pairs.
bool isFloatInterleavedStereo(const av::AVAudioFormat& format) {
  return format.commonFormat() == av::AVAudioCommonFormat::pcmFormatFloat32 && format.channelCount() == 2 &&
         format.isInterleaved();
}

av::AVAudioFormat modelFormatFor(const std::shared_ptr<LiveSessionHandle>& session, const av::AVAudioFormat& source) {
  // Requiring nativeOutput() here is what lets markDiscontinuity() use it unchecked later.
  if (!session || !session->nativeOutput() || !isFloatInterleavedStereo(source)) throw conversionPathUnavailable();
  auto format = av::AVAudioFormat::make(av::AVAudioCommonFormat::pcmFormatFloat32, session->sampleRate(), 2, true);
  if (!format) throw conversionPathUnavailable();
  return *format;
}

}  // namespace

// Members are built in declaration order, so session_ is already filled when modelFormatFor()
// reads it. A throw from there happens before the ring exists and leaves nothing to free.
MutedCaptureContext::MutedCaptureContext(std::shared_ptr<LiveSessionHandle> session, const av::AVAudioFormat& sourceFormat,
                                         FailureHandler onFailure, dispatch::TimeSource& time)
    : session_(std::move(session)),
      time_(time),
      sourceFormat_(sourceFormat),
      modelFormat_(modelFormatFor(session_, sourceFormat)),
      onFailure_(std::move(onFailure)),
      workerQueue_(kWorkerQueueLabel, dispatch::Priority::userInteractive, time) {
  ring_ = mac_capture_ring_create(kRingChunks, kMaxChunkFrames, kChannels);
  if (!ring_) throw conversionPathUnavailable();
  try {
    renderSamples_.assign(kRenderSamples, 0.0f);
  } catch (const std::bad_alloc&) {
    // The destructor does not run for an object whose constructor throws, so the ring is freed by
    // hand.
    mac_capture_ring_destroy(ring_);
    throw conversionPathUnavailable();
  }
}

MutedCaptureContext::~MutedCaptureContext() {
  // The worker reads ring_, so it has to be stopped before the ring is destroyed.
  stop();
  mac_capture_ring_destroy(ring_);
}

std::uint32_t MutedCaptureContext::converterOutputCapacity(double modelRate, double sourceRate) {
  const double frames = std::ceil(modelRate * kMaxChunkFrames / sourceRate);
  // The negated test also catches NaN (0 ÷ 0), and a source rate of 0 gives infinity; both fall
  // back to 4,608 frames, as casting such values to an integer would be undefined.
  if (!(frames >= 0) || frames > 1e9) return kMaxChunkFrames + kConverterSlackFrames;
  return static_cast<std::uint32_t>(frames) + kConverterSlackFrames;
}

// --- the IO thread ---

ca::OSStatus MutedCaptureContext::receive(const ca::AudioBufferList* inputData, const ca::AudioTimeStamp* timestamp) noexcept {
  if (!inputData || inputData->mNumberBuffers == 0) return 0;
  const ca::AudioBuffer& first = inputData->mBuffers[0];
  // In 64 bits: four bytes times an absurd channel count must not wrap to a frame of 0 bytes.
  const std::uint64_t frameBytes = 4 * std::uint64_t{std::max<std::uint32_t>(first.mNumberChannels, 1)};
  // Interleaved stereo has 8-byte frames, so 32,768 bytes is the largest buffer accepted; one
  // plane or mono has 4-byte frames and stops at 16,384. This bound also keeps the interleaving
  // loop within the 8,192-float scratch.
  if (first.mDataByteSize < frameBytes || first.mDataByteSize / frameBytes > kMaxChunkFrames) {
    mac_capture_ring_report_error(ring_, ca::kAudioUnitErr_TooManyFramesToProcess);
    return 0;
  }
  const auto frames = static_cast<std::uint32_t>(first.mDataByteSize / frameBytes);
  // A time stamp without a valid host time becomes 0, which deliver() replaces with the clock for
  // its own timing.
  const std::uint64_t hostTimeNs = timestamp && (timestamp->mFlags & ca::kAudioTimeStampHostTimeValid)
                                       ? ca::AudioConvertHostTimeToNanos(timestamp->mHostTime)
                                       : 0;
  if (!first.mData) return 0;
  const auto* left = static_cast<const float*>(first.mData);
  // Already in the ring's layout, so it is written straight from the device's memory without the
  // scratch.
  if (inputData->mNumberBuffers == 1 && first.mNumberChannels == 2) {
    mac_capture_ring_write(ring_, left, frames, hostTimeNs);
    return 0;
  }
  // Planar or mono: the second plane when there is one with data, else the first again.
  const float* right = left;
  if (inputData->mNumberBuffers >= 2 && inputData->mBuffers[1].mData) {
    // A second plane shorter than the first would be read past its end.
    if (inputData->mBuffers[1].mDataByteSize < frames * sizeof(float)) {
      mac_capture_ring_report_error(ring_, ca::kAudioUnitErr_TooManyFramesToProcess);
      return 0;
    }
    right = static_cast<const float*>(inputData->mBuffers[1].mData);
  }
  float* out = renderSamples_.data();
  // Left {1, 2} and right {3, 4} become {1, 3, 2, 4}; for mono both pointers are the same and each
  // sample is doubled.
  for (std::uint32_t i = 0; i < frames; ++i) {
    out[2 * i] = left[i];
    out[2 * i + 1] = right[i];
  }
  mac_capture_ring_write(ring_, out, frames, hostTimeNs);
  return 0;
}

// Recovers the context from the client data. receive() is noexcept, so no exception can unwind
// into Core Audio.
ca::OSStatus mutedCaptureDeviceIOProc(ca::AudioObjectID, const ca::AudioTimeStamp*, const ca::AudioBufferList* inputData,
                                      const ca::AudioTimeStamp* inputTime, ca::AudioBufferList*, const ca::AudioTimeStamp*,
                                      void* clientData) {
  if (!clientData) return 0;
  return static_cast<MutedCaptureContext*>(clientData)->receive(inputData, inputTime);
}

// --- the owner ---

void MutedCaptureContext::start() {
  // The ring must be running before the worker is queued: runWorker() leaves its loop as soon as
  // it sees a stopped ring.
  mac_capture_ring_start(ring_);
  dispatch::async(workerQueue_, workerGroup_, [this] { runWorker(); });
}

void MutedCaptureContext::stop() {
  if (!mac_capture_ring_is_running(ring_)) return;
  // Stopping comes before the join, because this flag is what ends the worker's loop.
  mac_capture_ring_stop(ring_);
  joinWorker();
}

// Reports the ring's state, not the worker's: runWorker() returns on a failure without stopping
// the ring itself.
bool MutedCaptureContext::isRunning() const { return mac_capture_ring_is_running(ring_); }

void MutedCaptureContext::joinWorker() {
  // The worker cannot be waited for from its own queue; it returns there by itself once it sees
  // the stopped ring.
  if (workerQueue_.isCurrent()) return;
  // The worker polls by sleeping on the time source, so on a virtual-time driver it sees the
  // stopped ring only once time moves: wait by sleeping on that same time source (on real time
  // this costs at most one extra millisecond).
  while (!workerGroup_.wait(dispatch::Duration::zero())) time_.sleepFor(kEmptyRingSleep);
}

std::uint64_t MutedCaptureContext::lastSignalTimeNs() const {
  std::lock_guard hold(sourceActivityLock_);
  return lastSignalTimeNs_;
}

// deliver() and markDiscontinuity() dereference session_ unchecked, so no worker may run after
// this.
void MutedCaptureContext::releaseSession() { session_.reset(); }

// --- the worker ---

void MutedCaptureContext::runWorker() {
  // Sized to the largest chunk, since the ring read below may fill all 4,096 frames.
  const auto input = av::AVAudioPCMBuffer::make(sourceFormat_, kMaxChunkFrames);
  if (!input) return onFailure_("Unable to allocate the Apple capture input buffer");

  const double sourceRate = sourceFormat_.sampleRate();
  const double modelRate = modelFormat_.sampleRate();
  std::unique_ptr<av::AVAudioConverter> converter;
  if (modelRate != sourceRate || std::isnan(modelRate) || std::isnan(sourceRate)) {
    converter = av::AVAudioConverter::make(sourceFormat_, modelFormat_);
    if (!converter) return onFailure_("Apple could not create the capture sample-rate converter");
    converter->setSampleRateConverterQuality(av::AVAudioQualityMax);
    converter->setSampleRateConverterAlgorithm(av::AVSampleRateConverterAlgorithm_Mastering);
  }
  const auto output = av::AVAudioPCMBuffer::make(modelFormat_, converterOutputCapacity(modelRate, sourceRate));
  if (!output) return onFailure_("Unable to allocate the Apple capture output buffer");

  // Hands the chunk to the converter once per conversion, then says there is no more for now.
  bool inputProvided = false;
  const av::AVAudioConverterInputBlock provideInput = [&](std::uint32_t, av::AVAudioConverterInputStatus* status) {
    // Answering noDataNow rather than end of stream keeps the converter usable, with its
    // resampling state, for the next chunk.
    if (inputProvided) {
      *status = av::AVAudioConverterInputStatus::noDataNow;
      return static_cast<av::AVAudioPCMBuffer*>(nullptr);
    }
    inputProvided = true;
    *status = av::AVAudioConverterInputStatus::haveData;
    return input.get();
  };

  std::uint64_t lastDroppedChunks = 0;
  while (mac_capture_ring_is_running(ring_)) {
    // Checked before reading, so a parked error ends the worker even if chunks are still waiting.
    if (const std::int32_t status = mac_capture_ring_take_error(ring_); status != 0) {
      markDiscontinuity();
      return onFailure_("Apple Core Audio capture failed (" + std::to_string(status) + ")");
    }
    // Compares totals, so a jump from 0 to 3 dropped chunks marks one discontinuity, not three.
    if (const std::uint64_t dropped = mac_capture_ring_dropped_chunks(ring_); dropped != lastDroppedChunks) {
      lastDroppedChunks = dropped;
      markDiscontinuity();
    }
    float* const* planes = input->floatChannelData();
    float* storage = input->audioBufferList()->mNumberBuffers > 0 && planes ? planes[0] : nullptr;
    if (!storage) return onFailure_("Apple capture input memory became unavailable");

    std::uint32_t frames = 0;
    std::uint64_t hostTimeNs = 0;
    if (!mac_capture_ring_read(ring_, storage, kMaxChunkFrames, &frames, &hostTimeNs)) {
      time_.sleepFor(kEmptyRingSleep);
      continue;
    }
    // The buffer keeps its length between passes; without this a short chunk would be processed
    // with the previous chunk's length.
    input->setFrameLength(frames);
    if (!converter) {
      deliver(*input, hostTimeNs);
      continue;
    }
    output->setFrameLength(0);
    // Left true, the input block would answer noDataNow and this chunk would never be converted.
    inputProvided = false;
    // The engine layer reports an error object exactly when the status is error; one without a
    // description counts as no object.
    av::Error error;
    if (converter->convert(*output, &error, provideInput) == av::AVAudioConverterOutputStatus::error) {
      markDiscontinuity();
      return onFailure_("Apple capture conversion failed: " +
                        (error.localizedDescription.empty() ? std::string("unknown error") : error.localizedDescription));
    }
    // May hold no frames while the resampler fills up; deliver() then returns at once.
    deliver(*output, hostTimeNs);
  }
}

void MutedCaptureContext::deliver(const av::AVAudioPCMBuffer& buffer, std::uint64_t hostTimeNs) {
  const std::uint32_t frames = buffer.frameLength();
  float* const* planes = buffer.floatChannelData();
  if (frames == 0 || !planes || !planes[0]) return;
  const float* samples = planes[0];
  // Counts samples, not frames: 4,096 stereo frames are 8,192 values in the single interleaved
  // plane.
  const bool signal = CaptureSilenceGate::hasSignal(samples, std::size_t{frames} * buffer.format().channelCount());
  const std::uint64_t timeNs = hostTimeNs != 0 ? hostTimeNs : time_.clock().hostNowNs();
  if (signal) {
    // Recorded before the gate decides, so the time moves on even for a buffer with sound that is
    // not pushed.
    std::lock_guard hold(sourceActivityLock_);
    lastSignalTimeNs_ = timeNs;
  }
  switch (gate_.admit(signal, timeNs)) {
    case CaptureSilenceGate::Action::push:
      // The ring's own time stamp, 0 included: the core treats 0 as a missing time.
      session_->calls().captureInterleavedAtTimeNs(session_->raw(), samples, frames, hostTimeNs);
      break;
    case CaptureSilenceGate::Action::drop:
      break;
    case CaptureSilenceGate::Action::dropAndReset:
      markDiscontinuity();
      break;
  }
}

// Called on the worker for errors, dropped chunks and a gate reset. Output already produced is
// discarded first, then the session is told that its input broke.
void MutedCaptureContext::markDiscontinuity() {
  session_->nativeOutput()->discardUntilNextGeneration();
  session_->calls().notifyCaptureDiscontinuity(session_->raw());
}

}  // namespace marlo
