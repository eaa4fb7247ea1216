// A simulated server on a manual clock, installed as the HAL backend for one test.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "coreaudio/backend.h"
#include "coreaudio/hardware.h"
#include "simaudio/server.h"

namespace simtest {

using namespace std::chrono_literals;

class SimFixture : public ::testing::Test {
 protected:
  explicit SimFixture(simaudio::Server::Config config = manual()) : server_(simaudio::Server::create(config)), scope_(server_) {}

  static simaudio::Server::Config manual() {
    simaudio::Server::Config c;
    c.clock = simaudio::ClockMode::manual;
    return c;
  }

  simaudio::Server& server() { return *server_; }

  std::shared_ptr<simaudio::Server> server_;
  ca::BackendScope scope_;
};

// Interleaved stereo frames: left = frame index × 1e-5 (a ramp that identifies each frame),
// right = −left.
inline std::vector<float> rampFrames(std::size_t n) {
  std::vector<float> f(2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    f[2 * i] = static_cast<float>(i) * 1e-5f;
    f[2 * i + 1] = -f[2 * i];
  }
  return f;
}

inline simaudio::SourceSpec rampSource(double rate, std::size_t n) {
  simaudio::SourceSpec s;
  s.frames = rampFrames(n);
  s.sampleRate = rate;
  s.channels = 2;
  return s;
}

}  // namespace simtest
