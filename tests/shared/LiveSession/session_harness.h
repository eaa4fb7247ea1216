// A live session over the scripted separator on virtual time, driven window by window.
//
// The default scenario: 8 kHz model and capture, four stems, chunks of 4096 frames (chunk64X:
// windows of 64 frames = 8 ms; chunk32X: 128 frames), 1 virtual ms per chunk run, so every mode
// passes calibration unless a test makes it slower.
#pragma once

#include "fake_test_support.h"
#include "live_session_internal.h"

#include <MarloLiveCore.h>
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace session_test {

using fake_sonarvelle::ScenarioFile;
using fake_sonarvelle::wait_until;

inline std::vector<std::string> default_scenario(std::vector<std::string> extra = {}) {
  std::vector<std::string> lines = {"rate=8000", "chunk=4096", "stems=vocals,drums,bass,other",
                                    "cost_ms=1"};
  lines.insert(lines.end(), extra.begin(), extra.end());
  return lines;
}

struct NativeEvent {
  bool reset = false;
  std::uint64_t generation = 0;
  std::uint32_t rate = 0;  // reset: output rate
  std::uint32_t channels = 0;
  std::uint64_t start = 0;  // write: start frame
  std::uint32_t frames = 0;
  std::vector<float> samples;  // write: the five planes
};

struct SessionDeleter {
  void operator()(LiveSession* s) const { live_session_destroy(s); }
};

class Harness {
 public:
  explicit Harness(const std::vector<std::string>& scenario = default_scenario())
      : file_(scenario) {}
  // Preparations outlive their session and read the scenario file and the clock installed
  // here: let them finish (and be joined) before those go.
  ~Harness() {
    session_.reset();
    fake_sonarvelle::open_gate();
    fake_sonarvelle::unlimited_process();
    EXPECT_TRUE(wait_until([] { return live::preparations_running() == 0; }));
  }
  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;

  // Creates the session; returns the error text ("" on success).
  std::string create(const char* initial_mode = "chunk64X", std::uint32_t render_quantum = 64,
                     std::uint32_t sample_rate = 8000, std::uint32_t separation_type = 0) {
    LiveSessionConfig config{};
    config.model_id = "fake-profile";
    config.separation_type = separation_type;
    config.model_path = file_.path();
    config.initial_chunk_mode = initial_mode;
    config.sample_rate = sample_rate;
    config.channels = 2;
    config.render_quantum_frames = render_quantum;
    rate_ = sample_rate;
    char error[2048] = {};
    session_.reset(live_session_create_calibrated(&config, error, sizeof error));
    return session_ ? "" : error;
  }

  LiveSession* session() { return session_.get(); }
  void destroy() { session_.reset(); }
  live::ManualClock& clock() { return time_.clock(); }
  const char* path() const { return file_.path(); }

  // Interleaved stereo, a different value in every frame.
  void feed(std::uint32_t frames) {
    std::vector<float> block(std::size_t{frames} * 2);
    for (std::uint32_t i = 0; i < frames; ++i) {
      block[i * 2] = static_cast<float>((fed_ + i) % 997 + 1) / 1024.0f;
      block[i * 2 + 1] = -block[i * 2];
    }
    fed_ += frames;
    live_session_capture_interleaved_at_time_ns(session_.get(), block.data(), frames, fed_);
  }
  float left_of(std::uint64_t frame) const { return static_cast<float>(frame % 997 + 1) / 1024.0f; }

  std::uint32_t window() { return snapshot().diagnostics.input_window_frames; }
  std::uint64_t calls() { return session_->inference_count.load(); }

  // Waits until the inference loop has gone idle again after everything so far (or ended on a
  // latched failure).
  void settle() {
    const std::uint64_t polls = session_->idle_polls.load();
    ASSERT_TRUE(wait_until(
        [&] { return session_->idle_polls.load() > polls || session_->should_stop.load(); }));
  }

  void feed_window() { feed(window()); }

  // For a window the loop drops without a separator call.
  void process_one_without_call() {
    const std::uint64_t before = snapshot().diagnostics.model_windows;
    feed_window();
    ASSERT_TRUE(wait_until([&] { return snapshot().diagnostics.model_windows > before; }));
    settle();
  }

  // Feeds exactly the core's current window and waits until it went through the loop.
  void process_one() {
    const std::uint64_t before = calls();
    feed(window());
    ASSERT_TRUE(wait_until([&] { return calls() > before; }));
    settle();
  }

  LiveSessionSnapshot snapshot() { return live_session_snapshot(session_.get()); }

  // Native output recorded in order; on_write_hook (if set) runs inside on_write.
  bool enable_native() {
    LiveNativeStemOutputCallbacks callbacks{this, &Harness::on_reset, &Harness::on_write};
    return live_session_enable_native_stem_output(session_.get(), &callbacks);
  }
  std::vector<NativeEvent> events() {
    std::lock_guard lock(events_mutex_);
    return events_;
  }
  std::vector<NativeEvent> writes() {
    std::vector<NativeEvent> out;
    for (auto& e : events())
      if (!e.reset) out.push_back(e);
    return out;
  }
  void (*on_write_hook)(Harness&, std::uint64_t generation) = nullptr;

  // Drives windows until `done` or `limit` windows.
  template <class Predicate>
  void process_until(Predicate done, int limit = 64) {
    for (int i = 0; i < limit && !done(); ++i) process_one();
  }

 private:
  static void on_reset(void* context, std::uint64_t generation, std::uint32_t rate,
                       std::uint32_t channels) {
    auto* h = static_cast<Harness*>(context);
    NativeEvent e;
    e.reset = true;
    e.generation = generation;
    e.rate = rate;
    e.channels = channels;
    std::lock_guard lock(h->events_mutex_);
    h->events_.push_back(std::move(e));
  }
  static void on_write(void* context, std::uint64_t generation, std::uint64_t start,
                       std::uint32_t frames, const float* samples) {
    auto* h = static_cast<Harness*>(context);
    NativeEvent e;
    e.generation = generation;
    e.start = start;
    e.frames = frames;
    e.samples.assign(samples, samples + std::size_t{frames} * 2 * 5);
    {
      std::lock_guard lock(h->events_mutex_);
      h->events_.push_back(std::move(e));
    }
    if (h->on_write_hook) h->on_write_hook(*h, generation);
  }

  fake_sonarvelle::VirtualTime time_;
  ScenarioFile file_;
  std::mutex events_mutex_;
  std::vector<NativeEvent> events_;
  std::uint64_t fed_ = 0;
  std::uint32_t rate_ = 8000;
  std::unique_ptr<LiveSession, SessionDeleter> session_;  // goes first
};

}  // namespace session_test
