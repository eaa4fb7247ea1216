/*
 * Wraps libsoxr as a streaming converter for interleaved float frames, with a plain copy when both
 * rates are equal. Callers feed blocks to process, which reports how much input it took, and may
 * then call drain for the frames the filter still holds. The draining_ flag links the two: the
 * first process call with output space after a drain clears the converter and begins a new stream.
 */
#include "audiodsp/stream_resampler.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <soxr.h>

namespace audiodsp {

namespace {
unsigned long recipe(ResamplerQuality q) {
  switch (q) {
    case ResamplerQuality::quick: return SOXR_QQ;
    case ResamplerQuality::low: return SOXR_LQ;
    case ResamplerQuality::medium: return SOXR_MQ;
    case ResamplerQuality::high: return SOXR_HQ;
    case ResamplerQuality::veryHigh: return SOXR_VHQ;
  }
  return SOXR_HQ;
}
}  // namespace

StreamResampler::StreamResampler(double inRate, double outRate, unsigned channels)
    : inRate_(inRate), outRate_(outRate), channels_(channels) {}

StreamResampler::~StreamResampler() {
  if (soxr_) soxr_delete(static_cast<soxr_t>(soxr_));
}

std::unique_ptr<StreamResampler> StreamResampler::create(double inRate, double outRate, unsigned channels,
                                                         ResamplerQuality quality) {
  if (!std::isfinite(inRate) || !std::isfinite(outRate) || inRate <= 0 || outRate <= 0 || channels == 0 ||
      channels > 64)
    return nullptr;
  std::unique_ptr<StreamResampler> r(new StreamResampler(inRate, outRate, channels));
  // Leaves soxr_ null, which is how process recognises the copy case.
  if (inRate == outRate) return r;
  soxr_error_t error = nullptr;
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  const soxr_quality_spec_t q = soxr_quality_spec(recipe(quality), 0);
  // One thread: the converter runs inside callers that already have their own threads.
  const soxr_runtime_spec_t rt = soxr_runtime_spec(1);
  soxr_t s = soxr_create(inRate, outRate, channels, &error, &io, &q, &rt);
  if (error || !s) return nullptr;
  r->soxr_ = s;
  return r;
}

// Can take less than inFrames when the output fills, so the caller must offer the rest again. If
// libsoxr fails, both the result and *consumed are 0.
std::size_t StreamResampler::process(const float* in, std::size_t inFrames, std::size_t* consumed, float* out,
                                     std::size_t outCapacity) {
  if (consumed) *consumed = 0;
  if (!out || outCapacity == 0) return 0;
  if (!soxr_) {
    const std::size_t n = std::min(inFrames, outCapacity);
    if (n && in) std::memcpy(out, in, n * channels_ * sizeof(float));
    if (consumed) *consumed = in ? n : 0;
    return in ? n : 0;
  }
  if (draining_) {  // a new stream after a drain
    soxr_clear(static_cast<soxr_t>(soxr_));
    draining_ = false;
  }
  if (!in || inFrames == 0) return 0;  // a null input would mean "end of stream" to libsoxr
  std::size_t idone = 0, odone = 0;
  const soxr_error_t e = soxr_process(static_cast<soxr_t>(soxr_), in, inFrames, &idone, out, outCapacity, &odone);
  if (e) return 0;
  if (consumed) *consumed = idone;
  return odone;
}

// Call it repeatedly until it returns 0, since the held frames may exceed outCapacity. With equal
// rates nothing is held back and the result is 0 at once.
std::size_t StreamResampler::drain(float* out, std::size_t outCapacity) {
  if (!soxr_ || !out || outCapacity == 0) return 0;
  draining_ = true;
  std::size_t odone = 0;
  const soxr_error_t e = soxr_process(static_cast<soxr_t>(soxr_), nullptr, 0, nullptr, out, outCapacity, &odone);
  return e ? 0 : odone;
}

// Dropping the flag as well spares the next process call a second clear.
void StreamResampler::reset() {
  if (soxr_) soxr_clear(static_cast<soxr_t>(soxr_));
  draining_ = false;
}

}  // namespace audiodsp
