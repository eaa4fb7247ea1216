// A live session over the real separator and a generated development model, separating a
// stream of low-frequency tones through native stem output.
//
// The session's clock is a manual one that only the test moves: the real separator runs at
// whatever speed this machine has, but calibration and the deadline watch measure 0 ms, so the
// session starts in the requested chunk mode on any machine (live-bench-session-calibration
// reports the real figures).
#pragma once

#include <MarloLiveCore.h>
#include <gtest/gtest.h>
#include <live_clock.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace dev_session {

inline std::string model_path(const char* name) {
  const char* root = std::getenv("SONARVELLE_SDK_ROOT");
  return std::string(root && root[0] ? root : SV_DEV_SDK_ROOT_DIR) + "/models/" + name;
}

// Frame n of the test signal, well below Nyquist.
inline float tone(std::uint64_t n, int channel) {
  const float t = static_cast<float>(n);
  return channel == 0 ? 0.4f * std::sin(0.013f * t) + 0.2f * std::sin(0.0021f * t)
                      : 0.3f * std::cos(0.017f * t) - 0.1f * std::sin(0.005f * t);
}

class DevModelSession {
 public:
  DevModelSession() : installed_(clock_) {}
  ~DevModelSession() { live_session_destroy(session_); }

  std::string create(const std::string& path, const char* model_id, std::uint32_t type,
                     const char* mode) {
    const LiveSessionConfig config{model_id, type, path.c_str(), mode, 44100, 2, 512};
    char error[2048] = {};
    session_ = live_session_create_calibrated(&config, error, sizeof error);
    if (session_ == nullptr) return error;
    const LiveNativeStemOutputCallbacks callbacks{this, &DevModelSession::on_reset,
                                                  &DevModelSession::on_write};
    return live_session_enable_native_stem_output(session_, &callbacks) ? "" : "enable failed";
  }

  LiveSession* session() { return session_; }

  // Feeds the session's current window and waits until the inference thread took it.
  void process_window() {
    const LiveSessionSnapshot before = live_session_snapshot(session_);
    const std::uint32_t window = before.diagnostics.input_window_frames;
    std::vector<float> block(std::size_t{window} * 2);
    for (std::uint32_t i = 0; i < window; ++i) {
      block[i * 2] = tone(fed_ + i, 0);
      block[i * 2 + 1] = tone(fed_ + i, 1);
    }
    fed_ += window;
    const std::uint64_t start = next_start();
    live_session_capture_interleaved_at_time_ns(session_, block.data(), window, fed_);
    // A primed separator hands out a block for every window.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    while (next_start() == start && !gap()) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  // One channel of one stem slot, over every block of generation 1 in order.
  std::vector<float> stem(int slot, int channel) {
    std::lock_guard lock(mutex_);
    std::vector<float> out;
    for (const auto& block : blocks_) {
      const float* plane =
          block.data() + std::size_t{static_cast<unsigned>(slot)} * (block.size() / 5);
      for (std::size_t f = 0; f < block.size() / 10; ++f) out.push_back(plane[f * 2 + channel]);
    }
    return out;
  }
  std::uint64_t next_start() {
    std::lock_guard lock(mutex_);
    return next_start_;
  }
  bool gap() {
    std::lock_guard lock(mutex_);
    return gap_;
  }
  std::uint32_t output_rate() {
    std::lock_guard lock(mutex_);
    return rate_;
  }

 private:
  static void on_reset(void* context, std::uint64_t, std::uint32_t rate, std::uint32_t) {
    auto* self = static_cast<DevModelSession*>(context);
    std::lock_guard lock(self->mutex_);
    self->rate_ = rate;
  }
  static void on_write(void* context, std::uint64_t generation, std::uint64_t start,
                       std::uint32_t frames, const float* samples) {
    auto* self = static_cast<DevModelSession*>(context);
    std::lock_guard lock(self->mutex_);
    if (generation != 1 || start != self->next_start_) {
      self->gap_ = true;
      return;
    }
    self->blocks_.emplace_back(samples, samples + std::size_t{frames} * 10);
    self->next_start_ += frames;
  }

  live::ManualClock clock_{1'000'000'000, live::ManualClock::Sleep::KeepTime};
  live::ScopedClock installed_;
  LiveSession* session_ = nullptr;
  std::uint64_t fed_ = 0;
  std::mutex mutex_;
  std::vector<std::vector<float>> blocks_;
  std::uint64_t next_start_ = 0;
  std::uint32_t rate_ = 0;
  bool gap_ = false;
};

// Largest |stem(j) - gain x input(j - lag)| over the output frames from `lag` on.
inline float worst_error(const std::vector<float>& stem, float gain, std::uint64_t lag,
                         int channel) {
  float worst = 0.0f;
  for (std::uint64_t j = lag; j < stem.size(); ++j)
    worst = std::max(worst, std::fabs(stem[j] - gain * tone(j - lag, channel)));
  return worst;
}

}  // namespace dev_session
