// Reads a generated development model from SONARVELLE_SDK_ROOT and makes test signals.
#pragma once

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace svtest {

// The build's development folder, also compiled in (SV_DEV_SDK_ROOT_DIR) for runs without the
// environment variable.
inline std::vector<unsigned char> readDevModel(const std::string& name) {
  const char* root = std::getenv("SONARVELLE_SDK_ROOT");
  if (!root || !*root) root = SV_DEV_SDK_ROOT_DIR;
  std::ifstream f(std::string(root) + "/models/" + name, std::ios::binary);
  return std::vector<unsigned char>(std::istreambuf_iterator<char>(f), {});
}

// Interleaved stereo of low-frequency tones: almost nothing at Nyquist, which the CPU engine's
// stems leave out (the mixture stem takes up what little there is).
inline std::vector<float> tones(std::size_t frames, float phase = 0.0f) {
  std::vector<float> x(2 * frames);
  for (std::size_t i = 0; i < frames; ++i) {
    const float t = float(i) + phase;
    x[2 * i] = 0.4f * std::sin(0.013f * t) + 0.2f * std::sin(0.0021f * t);
    x[2 * i + 1] = 0.3f * std::cos(0.017f * t) - 0.1f * std::sin(0.005f * t);
  }
  return x;
}

}  // namespace svtest
