// The live timeline core: captured frames in, input windows out, separated frames back in, all
// under absolute frame numbers. One writer (capture) and one reader (inference) share it without
// locks; see timeline_ring.h for the per-slot protocol.
//
// Who writes what:
//   captured             capture thread; published with release after the block's frames
//   last capture time    capture thread
//   read position        inference thread (pop, reconfigure)
//   window, delay        inference thread (set window, reconfigure)
//   wet ring             inference thread (submit, reconfigure)
//   counters, flag       atomics; the flag is raised from any thread and taken by pop
// Every field another thread reads is atomic; metrics may see values one update old.
#include <MarloLiveCore.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <new>

#include "timeline_ring.h"

using live::TimelineRing;

struct LiveCore {
  LiveConfig config{};
  TimelineRing input;  // channels floats per frame
  TimelineRing wet;    // channels x stems floats per frame

  alignas(64) std::atomic<std::uint64_t> captured{0};
  std::atomic<std::uint64_t> last_capture_time_ns{0};

  alignas(64) std::atomic<std::uint64_t> read_position{0};
  std::atomic<std::uint32_t> window{0};
  std::atomic<std::uint32_t> target_delay{0};

  alignas(64) std::atomic<std::uint64_t> dropped_input_frames{0};
  std::atomic<std::uint64_t> model_windows{0};
  std::atomic<std::uint64_t> discontinuities{0};
  std::atomic<std::uint32_t> discontinuity_flag{0};
};

namespace {

bool config_is_valid(const LiveConfig& c) {
  return c.sample_rate != 0 && (c.channels == 1 || c.channels == 2) && c.stems >= 1 &&
         c.stems <= 5 && c.input_window_frames != 0 &&
         std::uint64_t{c.capacity_frames} >=
             std::uint64_t{c.render_quantum_frames} + c.target_delay_frames;
}

// Copies frames start .. start + frames - 1 of the input ring; false at the first frame that is
// missing or torn.
bool copy_window(const LiveCore& core, std::uint64_t start, std::uint32_t frames, float* out) {
  const std::uint32_t width = core.input.width();
  for (std::uint32_t i = 0; i < frames; ++i) {
    if (!core.input.read(start + i, out + std::size_t{i} * width)) return false;
  }
  return true;
}

// ceil(ms x rate / 1000) frames for a delay term; negative or NaN counts as 0, and anything at
// or beyond 2^32 frames saturates there instead of reaching an out-of-range conversion.
std::uint64_t delay_term_frames(double ms, std::uint32_t rate) {
  if (!(ms > 0.0)) return 0;
  const double frames = std::ceil(ms * static_cast<double>(rate) / 1000.0);
  constexpr double kLimit = 4294967296.0;  // 2^32
  return frames >= kLimit ? std::uint64_t{1} << 32 : static_cast<std::uint64_t>(frames);
}

}  // namespace

extern "C" {

LiveCore* live_core_create(const LiveConfig* config) noexcept {
  if (config == nullptr || !config_is_valid(*config)) return nullptr;
  LiveCore* core = new (std::nothrow) LiveCore;
  if (core == nullptr) return nullptr;
  core->config = *config;
  if (!core->input.allocate(config->capacity_frames, config->channels) ||
      !core->wet.allocate(config->capacity_frames, config->channels * config->stems)) {
    delete core;
    return nullptr;
  }
  core->window.store(config->input_window_frames, std::memory_order_relaxed);
  core->target_delay.store(config->target_delay_frames, std::memory_order_relaxed);
  return core;
}

void live_core_destroy(LiveCore* core) noexcept { delete core; }

uint64_t live_core_capture_interleaved_at_time_ns(LiveCore* core, const float* interleaved,
                                                  uint32_t frames, uint64_t host_time_ns) noexcept {
  if (core == nullptr) return 0;
  // The capture thread is the only writer of `captured`, so its own value is its write position.
  const std::uint64_t first = core->captured.load(std::memory_order_relaxed);
  if (interleaved == nullptr || frames == 0) return first;
  const std::uint32_t channels = core->config.channels;
  for (std::uint32_t i = 0; i < frames; ++i) {
    core->input.write(first + i, interleaved + std::size_t{i} * channels);
  }
  if (host_time_ns != 0) core->last_capture_time_ns.store(host_time_ns, std::memory_order_relaxed);
  core->captured.store(first + frames, std::memory_order_release);
  return first;
}

uint32_t live_core_pop_input_window(LiveCore* core, float* destination,
                                    uint32_t destination_capacity_frames, uint64_t* start_frame,
                                    uint32_t* discontinuity) noexcept {
  if (core == nullptr || destination == nullptr) return 0;
  const std::uint32_t window = core->window.load(std::memory_order_relaxed);
  if (window == 0 || window > destination_capacity_frames) return 0;

  const std::uint64_t captured = core->captured.load(std::memory_order_acquire);
  std::uint64_t start = core->read_position.load(std::memory_order_relaxed);
  // Frames skipped by this pop; added to the counter only when the read position really moves,
  // so a pop that ends empty-handed is counted again (once) by the pop that does move.
  std::uint64_t skipped = 0;
  bool jumped = false;

  const std::uint64_t backlog_limit =
      std::max<std::uint64_t>(core->target_delay.load(std::memory_order_relaxed),
                              std::uint64_t{2} * window);
  if (captured > start && captured - start > backlog_limit) {
    skipped += (captured - window) - start;
    start = captured - window;
    jumped = true;
  }
  if (captured < start || captured - start < window) return 0;

  if (!copy_window(*core, start, window, destination)) {
    // The writer lapped the reader: retry once at the newest window.
    const std::uint64_t newest = core->captured.load(std::memory_order_acquire);
    if (newest < window) return 0;
    const std::uint64_t retry = newest - window;
    if (retry > start) skipped += retry - start;
    start = retry;
    if (!copy_window(*core, start, window, destination)) return 0;
    jumped = true;
  }

  const bool marked = core->discontinuity_flag.exchange(0, std::memory_order_acq_rel) != 0;
  const bool discontinuous = marked || jumped;
  core->read_position.store(start + window, std::memory_order_relaxed);
  if (skipped != 0) core->dropped_input_frames.fetch_add(skipped, std::memory_order_relaxed);
  core->model_windows.fetch_add(1, std::memory_order_relaxed);
  if (discontinuous) core->discontinuities.fetch_add(1, std::memory_order_relaxed);
  if (start_frame != nullptr) *start_frame = start;
  if (discontinuity != nullptr) *discontinuity = discontinuous ? 1 : 0;
  return window;
}

void live_core_mark_input_discontinuity(LiveCore* core) noexcept {
  if (core != nullptr) core->discontinuity_flag.store(1, std::memory_order_release);
}

void live_core_set_input_window_frames(LiveCore* core, uint32_t frames) noexcept {
  if (core == nullptr || frames == 0 || frames >= core->config.capacity_frames) return;
  core->window.store(frames, std::memory_order_relaxed);
}

bool live_core_reconfigure_for_adaptation(LiveCore* core, uint32_t window_frames,
                                          uint32_t target_delay_frames) noexcept {
  if (core == nullptr || window_frames == 0 || window_frames >= core->config.capacity_frames ||
      target_delay_frames == 0 ||
      std::uint64_t{core->config.render_quantum_frames} + target_delay_frames >
          core->config.capacity_frames) {
    return false;
  }
  core->wet.clear();
  const std::uint64_t captured = core->captured.load(std::memory_order_acquire);
  core->read_position.store(captured > window_frames ? captured - window_frames : 0,
                            std::memory_order_relaxed);
  core->window.store(window_frames, std::memory_order_relaxed);
  core->target_delay.store(target_delay_frames, std::memory_order_relaxed);
  core->discontinuity_flag.store(1, std::memory_order_release);
  return true;
}

uint32_t live_core_submit_wet(LiveCore* core, uint64_t start_frame, const float* wet,
                              uint32_t frames, uint32_t channels, uint32_t stems) noexcept {
  if (core == nullptr || wet == nullptr || frames == 0 || channels != core->config.channels ||
      stems != core->config.stems) {
    return 0;
  }
  const std::size_t width = core->wet.width();
  for (std::uint32_t i = 0; i < frames; ++i) core->wet.write(start_frame + i, wet + i * width);
  return frames;
}

bool live_core_is_activation_ready(const LiveCore* core) noexcept {
  if (core == nullptr) return false;
  const std::uint64_t captured = core->captured.load(std::memory_order_acquire);
  const std::uint64_t delay = core->target_delay.load(std::memory_order_relaxed);
  const std::uint64_t quantum = core->config.render_quantum_frames;
  if (captured < quantum + delay) return false;
  const std::uint64_t first = captured - delay;
  return core->wet.holds(first) && core->wet.holds(first + quantum - 1);
}

LiveCoreMetrics live_core_metrics(const LiveCore* core) noexcept {
  LiveCoreMetrics m{};
  if (core == nullptr) return m;
  m.captured_frames = core->captured.load(std::memory_order_acquire);
  m.dropped_input_frames = core->dropped_input_frames.load(std::memory_order_relaxed);
  m.model_windows = core->model_windows.load(std::memory_order_relaxed);
  m.discontinuities = core->discontinuities.load(std::memory_order_relaxed);
  const std::uint64_t read = core->read_position.load(std::memory_order_relaxed);
  const std::uint64_t queued = m.captured_frames > read ? m.captured_frames - read : 0;
  m.queued_input_frames = static_cast<std::uint32_t>(std::min<std::uint64_t>(queued, UINT32_MAX));
  m.target_delay_frames = core->target_delay.load(std::memory_order_relaxed);
  m.input_window_frames = core->window.load(std::memory_order_relaxed);
  m.activation_ready = live_core_is_activation_ready(core) ? 1 : 0;
  m.last_capture_time_ns = core->last_capture_time_ns.load(std::memory_order_relaxed);
  return m;
}

double live_calculate_model_alignment_ms(uint64_t input_frames, uint32_t input_sample_rate,
                                         uint64_t output_frames,
                                         uint32_t output_sample_rate) noexcept {
  if (input_sample_rate == 0 || output_sample_rate == 0) return 0.0;
  const double lag = static_cast<double>(input_frames) / input_sample_rate -
                     static_cast<double>(output_frames) / output_sample_rate;
  return std::max(lag, 0.0) * 1000.0;
}

uint32_t live_calculate_target_delay_frames(uint32_t sample_rate, uint32_t steady_state_frames,
                                            uint32_t render_quantum_frames, double process_ms,
                                            double margin_ms) noexcept {
  // Order matters for the ceilings: each time term is rounded up on its own.
  const std::uint64_t sum = std::uint64_t{render_quantum_frames} +
                            std::uint64_t{2} * steady_state_frames +
                            delay_term_frames(process_ms, sample_rate) +
                            delay_term_frames(margin_ms, sample_rate);
  // A delay that does not fit 32 bits saturates: wrapping would turn an impossible delay into a
  // small, plausible-looking one.
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(sum, UINT32_MAX));
}

}  // extern "C"
