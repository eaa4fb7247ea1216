// The simulated server on a virtual-time driver, one output device playing a source, a live
// session over the fake core whose pushes and discontinuities are recorded, and a log sink.
// Every test of the capture, the route and the probe builds on it.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "Audio/MacSystemAudioRouteChangeSlot.h"
#include "Engine/LiveSessionHandle.h"
#include "FakeLiveSession.h"
#include "Models/LiveError.h"
#include "avfaudio/faults.h"
#include "coreaudio/backend.h"
#include "coreaudio/hardware.h"
#include "dispatch/virtual_time_driver.h"
#include "foundation/log.h"
#include "foundation/process_info.h"
#include "simaudio/server.h"
#include "test_dir.h"

namespace marlo {
inline void PrintTo(const LiveError& e, std::ostream* os) { *os << "LiveError(" << e.description() << ")"; }
inline void PrintTo(const MacSystemAudioRouteChange& c, std::ostream* os) {
  *os << "{" << rawValue(c.kind) << ", " << c.objectID << ", " << c.reason.value_or("none") << "}";
}
}  // namespace marlo

namespace marlo::testing {

using namespace std::chrono_literals;

// The LiveError `f` throws; none when it throws nothing.
template <class F>
std::optional<LiveError> errorOf(F&& f) {
  try {
    f();
  } catch (const LiveError& e) {
    return e;
  }
  return std::nullopt;
}

// One push into the session as the capture made it.
struct Push {
  std::uint32_t frames = 0;
  std::uint64_t hostTimeNs = 0;
  float left = 0;   // the first frame
  float right = 0;
  float peak = 0;   // the largest magnitude in the push
};

// What the capture handed the session: every push and every capture discontinuity. The worker
// records, the test reads.
class SessionRecorder {
 public:
  static SessionRecorder& shared() {
    static SessionRecorder recorder;
    return recorder;
  }
  void clear() {
    std::lock_guard hold(mutex_);
    pushes_.clear();
    discontinuities_ = 0;
  }
  std::vector<Push> pushes() const {
    std::lock_guard hold(mutex_);
    return pushes_;
  }
  int discontinuities() const {
    std::lock_guard hold(mutex_);
    return discontinuities_;
  }

  static uint64_t capture(LiveSession* session, const float* x, uint32_t frames, uint64_t hostTimeNs) noexcept {
    Push p{frames, hostTimeNs, frames ? x[0] : 0.0f, frames ? x[1] : 0.0f, 0.0f};
    for (std::size_t i = 0; i < std::size_t{frames} * 2; ++i) p.peak = std::max(p.peak, std::fabs(x[i]));
    {
      std::lock_guard hold(shared().mutex_);
      shared().pushes_.push_back(p);
    }
    return fake_live_session_capture_interleaved_at_time_ns(session, x, frames, hostTimeNs);
  }
  static void discontinuity(LiveSession* session) noexcept {
    {
      std::lock_guard hold(shared().mutex_);
      ++shared().discontinuities_;
    }
    fake_live_session_notify_capture_discontinuity(session);
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Push> pushes_;
  int discontinuities_ = 0;
};

// The fake core's calls with the two capture entries recorded.
inline LiveSessionCalls recordingSessionCalls() {
  LiveSessionCalls calls = fakelive::fakeLiveSessionCalls();
  calls.captureInterleavedAtTimeNs = &SessionRecorder::capture;
  calls.notifyCaptureDiscontinuity = &SessionRecorder::discontinuity;
  return calls;
}

// Route changes as they arrive, from whichever thread.
class ChangeRecorder {
 public:
  MacSystemAudioRouteChangeHandler handler() {
    return [this](const MacSystemAudioRouteChange& c) {
      std::lock_guard hold(mutex_);
      changes_.push_back(c);
    };
  }
  std::vector<MacSystemAudioRouteChange> changes() const {
    std::lock_guard hold(mutex_);
    return changes_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<MacSystemAudioRouteChange> changes_;
};

class CaptureFixture : public ::testing::Test {
 protected:
  static constexpr double kSessionRate = 44100;

  CaptureFixture() : server_(simaudio::Server::create(config(driver))), installed_(server_) {}

  static simaudio::Server::Config config(dispatch::VirtualTimeDriver& driver) {
    simaudio::Server::Config c;
    c.driver = &driver;
    return c;
  }

  void SetUp() override {
    fakelive::FakeLiveCore::shared().reset();
    SessionRecorder::shared().clear();
    for (const LiveModelProfile& p : LiveModelProfile::all()) dir.write("models/" + p.filename, "");
    configuration.sdkRoot = dir.path();
    previousSink = foundation::setProcessLogSink(logs);
  }
  void TearDown() override {
    av::faults::resetFaults();
    foundation::setProcessLogSink(previousSink);
  }

  // The default output at `rate`, playing a constant source (left, right) at that rate.
  ca::AudioObjectID addSpeakers(double rate, float left = 0.25f, float right = -0.5f, std::uint32_t buffer = 441) {
    const ca::AudioObjectID device = server().addOutputDevice({.sampleRate = rate, .bufferFrames = buffer});
    addConstantSource(rate, left, right);
    return device;
  }
  std::int32_t addConstantSource(double rate, float left, float right, std::vector<simaudio::Silence> silences = {}) {
    simaudio::SourceSpec source;
    const auto frames = static_cast<std::size_t>(rate);
    source.frames.resize(2 * frames);
    for (std::size_t i = 0; i < frames; ++i) {
      source.frames[2 * i] = left;
      source.frames[2 * i + 1] = right;
    }
    source.sampleRate = rate;
    source.loop = true;
    source.silences = std::move(silences);
    std::string error;
    const std::int32_t pid = server().addSource(source, &error);
    EXPECT_NE(pid, 0) << error;
    return pid;
  }

  std::shared_ptr<LiveSessionHandle> makeSession() {
    return std::make_shared<LiveSessionHandle>(configuration, LiveModelProfile::medium(), LiveChunkMode::chunk32X,
                                               static_cast<std::uint32_t>(kSessionRate), 512, recordingSessionCalls());
  }

  // The HAL calls of the log that create, start, stop or destroy something, as their names.
  std::vector<std::string> lifecycleCalls() const {
    std::vector<std::string> out;
    for (const simaudio::CallRecord& r : server_->callLog()) {
      if (r.call == simaudio::Call::getPropertyData || r.call == simaudio::Call::addPropertyListener ||
          r.call == simaudio::Call::removePropertyListener)
        continue;
      out.push_back(std::string(simaudio::callName(r.call)) + (r.status ? " failed" : ""));
    }
    return out;
  }
  std::vector<std::string> errorLogs() const {
    std::vector<std::string> out;
    for (const foundation::LogEntry& e : logs->entries())
      if (e.level == foundation::LogLevel::error) out.push_back(e.category + ": " + e.message);
    return out;
  }

  simaudio::Server& server() { return *server_; }

  dispatch::VirtualTimeDriver driver;
  std::shared_ptr<simaudio::Server> server_;
  ca::BackendScope installed_;
  TestDir dir;
  DeveloperConfiguration configuration;
  std::shared_ptr<foundation::RecordingLogSink> logs = std::make_shared<foundation::RecordingLogSink>();
  std::shared_ptr<foundation::LogSink> previousSink;
};

}  // namespace marlo::testing
