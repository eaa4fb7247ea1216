// The inference performance monitor: the latest `capacity` inference timings of a session, kept
// twice: as utilisation percent bins (a 401-bin histogram gives the p99 utilisation without
// sorting) and as raw milliseconds (a linear-time selection gives the p99 time).
//
// One mutex guards everything. record is O(1) and allocates nothing; the snapshot selects in a
// scratch array sized at reset, so it allocates nothing either.
#include <MarloLiveCore.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <new>
#include <vector>

namespace {

constexpr std::uint32_t kTopBin = 400;
constexpr std::uint32_t kDefaultSamples = 128;
constexpr double kDefaultThreshold = 0.9;

struct Policy {
  std::uint32_t required_samples = kDefaultSamples;
  std::uint32_t history_capacity = kDefaultSamples;
  double utilization_threshold = kDefaultThreshold;
};

Policy normalized(const LivePerformancePolicy* given) {
  Policy p;
  if (given == nullptr) return p;
  p.required_samples = given->required_samples != 0 ? given->required_samples : kDefaultSamples;
  if (given->history_capacity == 0) {
    p.history_capacity = std::max(p.required_samples, kDefaultSamples);
  } else {
    p.history_capacity = std::max(given->history_capacity, p.required_samples);
  }
  const double t = given->utilization_threshold;
  p.utilization_threshold = (std::isfinite(t) && t > 0.0) ? t : kDefaultThreshold;
  return p;
}

// ceil(inference ms / audio ms x 100), within 0..400. Everything is decided in floating point
// before the one conversion, which then only ever sees a value in range.
std::uint32_t percent_bin(double inference_ms, double audio_ms) {
  if (!std::isfinite(inference_ms) || !(audio_ms > 0.0)) return kTopBin;
  const double percent = std::ceil(inference_ms / audio_ms * 100.0);
  if (!(percent > 0.0)) return 0;
  if (percent >= kTopBin) return kTopBin;
  return static_cast<std::uint32_t>(percent);
}

}  // namespace

struct LivePerformanceMonitor {
  mutable std::mutex mutex;
  Policy policy;
  std::vector<std::uint16_t> percents;  // ring of percent bins
  std::vector<double> times_ms;         // ring of inference ms, same positions
  mutable std::vector<double> scratch;  // p99 selection, capacity entries
  std::array<std::uint32_t, kTopBin + 1> histogram{};
  std::uint32_t count = 0;
  std::uint32_t write_index = 0;
  std::uint32_t last_window_frames = 0;
  std::uint32_t last_sample_rate = 0;

  // Throws std::bad_alloc, leaving the monitor unchanged.
  void reset_locked(const Policy& p) {
    std::vector<std::uint16_t> new_percents(p.history_capacity);
    std::vector<double> new_times(p.history_capacity);
    std::vector<double> new_scratch(p.history_capacity);
    policy = p;
    percents.swap(new_percents);
    times_ms.swap(new_times);
    scratch.swap(new_scratch);
    histogram.fill(0);
    count = 0;
    write_index = 0;
    last_window_frames = 0;
    last_sample_rate = 0;
  }

  double p99_utilization_locked() const {
    if (count == 0) return 0.0;
    const double target = std::max(std::ceil(count * 0.99), 1.0);
    double running = 0.0;
    for (std::uint32_t bin = 0; bin <= kTopBin; ++bin) {
      running += histogram[bin];
      if (running >= target) return bin / 100.0;
    }
    return kTopBin / 100.0;
  }

  double p99_inference_ms_locked() const {
    std::size_t kept = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
      const double t = times_ms[i];
      if (std::isfinite(t) && t >= 0.0) scratch[kept++] = t;
    }
    if (kept == 0) return 0.0;
    const auto k = static_cast<std::size_t>(std::ceil(static_cast<double>(kept) * 0.99));
    const auto nth = scratch.begin() + static_cast<std::ptrdiff_t>(k - 1);
    std::nth_element(scratch.begin(), nth, scratch.begin() + static_cast<std::ptrdiff_t>(kept));
    return *nth;
  }
};

extern "C" {

LivePerformanceMonitor* live_performance_monitor_create(
    const LivePerformancePolicy* policy) noexcept {
  try {
    auto* monitor = new LivePerformanceMonitor;
    try {
      monitor->reset_locked(normalized(policy));
    } catch (...) {
      delete monitor;
      return nullptr;
    }
    return monitor;
  } catch (...) {
    return nullptr;
  }
}

void live_performance_monitor_destroy(LivePerformanceMonitor* monitor) noexcept { delete monitor; }

void live_performance_monitor_reset(LivePerformanceMonitor* monitor,
                                    const LivePerformancePolicy* policy) noexcept {
  if (monitor == nullptr) return;
  std::lock_guard lock(monitor->mutex);
  try {
    monitor->reset_locked(normalized(policy));
  } catch (...) {
    // Out of memory: keep the previous policy and history rather than a half-reset monitor.
  }
}

void live_performance_monitor_record(LivePerformanceMonitor* monitor, double inference_ms,
                                     uint32_t sample_rate, uint32_t window_frames) noexcept {
  if (monitor == nullptr) return;
  const double audio_ms =
      sample_rate != 0 ? static_cast<double>(window_frames) / sample_rate * 1000.0 : 0.0;
  const std::uint32_t bin = percent_bin(inference_ms, audio_ms);

  std::lock_guard lock(monitor->mutex);
  const std::uint32_t capacity = monitor->policy.history_capacity;
  const std::uint32_t at = monitor->write_index;
  if (monitor->count == capacity) {
    --monitor->histogram[monitor->percents[at]];
  } else {
    ++monitor->count;
  }
  monitor->percents[at] = static_cast<std::uint16_t>(bin);
  monitor->times_ms[at] = inference_ms;
  ++monitor->histogram[bin];
  monitor->write_index = (at + 1) % capacity;
  monitor->last_sample_rate = sample_rate;
  monitor->last_window_frames = window_frames;
}

LivePerformanceSnapshot live_performance_monitor_snapshot(
    const LivePerformanceMonitor* monitor) noexcept {
  LivePerformanceSnapshot s{};
  if (monitor == nullptr) return s;
  std::lock_guard lock(monitor->mutex);
  s.samples = monitor->count;
  s.required_samples = monitor->policy.required_samples;
  s.window_frames = monitor->last_window_frames;
  s.p99_ms = monitor->p99_inference_ms_locked();
  s.p99_utilization = monitor->p99_utilization_locked();
  s.budget_ms = monitor->last_sample_rate != 0
                    ? static_cast<double>(monitor->last_window_frames) /
                          monitor->last_sample_rate * 1000.0 *
                          monitor->policy.utilization_threshold
                    : 0.0;
  return s;
}

}  // extern "C"
