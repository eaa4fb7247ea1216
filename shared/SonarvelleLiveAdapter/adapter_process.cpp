// Separation adapter: one separator call per window, and the two output forms.
//
// Host-rate form: output frame n sits at model-rate source position p = n x model / input.
// It interpolates linearly between source frames floor(p) and ceil(p); the adapter keeps one
// model-rate frame of history per slot so that a p between the previous window's last frame and
// this window's first frame needs no buffering:
//
//   source  ... [S-1] | [S] [S+1] ... [E-1]        S = frames received before this window
//              prev     this window's stem buffers
//   output  n, n+1, ... while ceil(p) < E
#include "adapter_internal.h"

#include <live_boundary.h>
#include <live_clock.h>
#include <sonarvelle/SonarvelleSeparator.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

namespace live {
namespace {

struct WindowResult {
  void** outputs = nullptr;
  std::uint32_t frames = 0;
  double process_ms = 0.0;
};

// One separator call on exactly the current window. The window is re-read after the call
// whether or not it succeeded: a failed chunk stays pending inside the separator, which then
// asks for fewer frames (at least 1) to retry it.
WindowResult process_window(SonarvelleLiveAdapter* a, const float* input, std::uint32_t frames) {
  if (a == nullptr || !a->separator) throw CoreError("Sonarvelle adapter is not initialized");
  if (input == nullptr) throw CoreError("Sonarvelle received a null audio buffer");
  if (frames != a->window_frames)
    throw CoreError("Sonarvelle input did not match getFramesNeeded()");
  void* inputs[1] = {const_cast<float*>(input)};
  void** outputs = nullptr;
  const std::uint64_t start = now_ns();
  const unsigned result = a->separator->process(inputs, frames, &outputs);
  const double ms = elapsed_ms(start, now_ns());
  a->window_frames = std::max(a->separator->getFramesNeeded(), 1u);
  if (static_cast<std::int32_t>(result) < 0) throw CoreError("Sonarvelle inference failed");
  WindowResult r;
  r.process_ms = ms;
  if (result != 0 && outputs != nullptr) {
    r.outputs = outputs;
    r.frames = result;
  }
  return r;
}

const float* slot_buffer(const SonarvelleLiveAdapter& a, void** outputs, std::uint32_t slot) {
  const std::int32_t index = a.stem_slots[slot];
  return index < 0 ? nullptr : static_cast<const float*>(outputs[index]);
}

int resample_to_host(SonarvelleLiveAdapter* a, const float* input, std::uint32_t frames,
                     float* output, std::uint32_t capacity, double* process_ms) {
  if (output == nullptr) throw CoreError("Sonarvelle received a null audio buffer");
  const WindowResult r = process_window(a, input, frames);
  if (r.frames == 0) {
    if (process_ms != nullptr) *process_ms = r.process_ms;
    return 0;
  }
  if (a->output_sample_rate == 0)
    throw CoreError("Sonarvelle returned an invalid output sample rate");

  const float* stems[kStemSlots];
  for (std::uint32_t k = 0; k < kStemSlots; ++k) stems[k] = slot_buffer(*a, r.outputs, k);
  const std::uint64_t S = a->source_position;
  const std::uint64_t E = S + r.frames;
  const double ratio_num = a->output_sample_rate;
  const double ratio_den = a->input_sample_rate;
  const auto sample = [&](std::uint32_t k, std::uint64_t i, int c) -> float {
    if (i < S) return a->previous[k][c];
    return stems[k][(i - S) * 2 + c];
  };

  std::uint32_t written = 0;
  bool capacity_reached = false;
  for (;;) {
    if (written >= capacity) {
      capacity_reached = true;
      break;
    }
    const double p = static_cast<double>(a->output_position) * ratio_num / ratio_den;
    const double hi = std::ceil(p);
    if (hi >= static_cast<double>(E)) break;
    const double lo = std::floor(p);
    if (lo + 1.0 < static_cast<double>(S) || (lo < static_cast<double>(S) && !a->previous_valid))
      break;
    const float frac = static_cast<float>(p - lo);
    const auto lo_i = static_cast<std::uint64_t>(lo);
    const auto hi_i = static_cast<std::uint64_t>(hi);
    float* frame = output + std::size_t{written} * 10;
    for (int c = 0; c < 2; ++c) {
      for (std::uint32_t k = 0; k < kStemSlots; ++k) {
        float value = 0.0f;
        if (stems[k] != nullptr) {
          const float x0 = sample(k, lo_i, c);
          const float x1 = sample(k, hi_i, c);
          value = x0 + (x1 - x0) * frac;
        }
        frame[c * kStemSlots + k] = value;
      }
    }
    ++a->output_position;
    ++written;
  }
  // Stopping at the capacity is only fine when the output has caught up with the source;
  // otherwise the source would run ahead of what the next window can still interpolate.
  if (capacity_reached && static_cast<double>(E - 1) >
                              static_cast<double>(a->output_position) * ratio_num / ratio_den) {
    throw CoreError("Sonarvelle converted output buffer is too small");
  }
  for (std::uint32_t k = 0; k < kStemSlots; ++k) {
    for (int c = 0; c < 2; ++c)
      a->previous[k][c] = stems[k] != nullptr ? stems[k][std::size_t{r.frames - 1} * 2 + c] : 0.0f;
  }
  a->source_position = E;
  a->previous_valid = true;
  if (process_ms != nullptr) *process_ms = r.process_ms;
  return static_cast<int>(written);
}

int copy_native(SonarvelleLiveAdapter* a, const float* input, std::uint32_t frames, float* output,
                std::uint32_t capacity, double* process_ms) {
  if (output == nullptr) throw CoreError("Sonarvelle received a null native output buffer");
  const WindowResult r = process_window(a, input, frames);
  if (r.frames == 0) {
    if (process_ms != nullptr) *process_ms = r.process_ms;
    return 0;
  }
  if (r.frames > capacity || r.frames > static_cast<std::uint32_t>(INT_MAX))
    throw CoreError("Sonarvelle native output buffer is too small");
  const std::size_t plane = std::size_t{r.frames} * 2;
  for (std::uint32_t k = 0; k < kStemSlots; ++k) {
    float* destination = output + k * plane;
    const float* stem = slot_buffer(*a, r.outputs, k);
    if (stem != nullptr) {
      std::memcpy(destination, stem, plane * sizeof(float));
    } else {
      std::fill(destination, destination + plane, 0.0f);
    }
  }
  if (process_ms != nullptr) *process_ms = r.process_ms;
  return static_cast<int>(r.frames);
}

}  // namespace
}  // namespace live

extern "C" {

int sonarvelle_live_process(SonarvelleLiveAdapter* adapter, const float* input, uint32_t frames,
                            float* output, uint32_t output_capacity_frames, double* process_ms,
                            char* error, size_t error_length) noexcept {
  return live::at_boundary(error, error_length, "Unknown Sonarvelle process error", -1, [&] {
    return live::resample_to_host(adapter, input, frames, output, output_capacity_frames,
                                  process_ms);
  });
}

int sonarvelle_live_process_native(SonarvelleLiveAdapter* adapter, const float* input,
                                   uint32_t frames, float* output, uint32_t output_capacity_frames,
                                   double* process_ms, char* error, size_t error_length) noexcept {
  return live::at_boundary(error, error_length, "Unknown Sonarvelle native process error", -1, [&] {
    return live::copy_native(adapter, input, frames, output, output_capacity_frames, process_ms);
  });
}

}  // extern "C"
