#include "HeadlessAudio.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <random>

#include <sndfile.h>
#include <soxr.h>

namespace headless {

bool readAudio(const std::string& path, Audio* out, std::string* error) {
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  if (!file) {
    *error = "cannot read " + path + ": " + sf_strerror(nullptr);
    return false;
  }
  Audio audio;
  audio.rate = info.samplerate;
  bool ok = true;
  if (info.channels < 1 || info.channels > 2) {
    *error = path + " has " + std::to_string(info.channels) + " channels; one or two are needed";
    ok = false;
  } else if (info.frames <= 0 || info.samplerate <= 0 ||
             static_cast<std::uint64_t>(info.frames) > std::numeric_limits<std::uint32_t>::max()) {
    *error = path + " holds no audio, or too much";
    ok = false;
  } else {
    std::vector<float> raw(static_cast<std::size_t>(info.frames) * static_cast<std::size_t>(info.channels));
    const sf_count_t got = sf_readf_float(file, raw.data(), info.frames);
    audio.samples.resize(static_cast<std::size_t>(got) * 2);
    for (sf_count_t i = 0; i < got; ++i) {
      const auto f = static_cast<std::size_t>(i);
      audio.samples[2 * f] = raw[f * static_cast<std::size_t>(info.channels)];
      audio.samples[2 * f + 1] = raw[f * static_cast<std::size_t>(info.channels) + (info.channels - 1)];
    }
  }
  sf_close(file);
  if (ok) *out = std::move(audio);
  return ok;
}

bool writeAudio(const std::string& path, const Audio& audio, std::string* error) {
  SF_INFO info{};
  info.samplerate = static_cast<int>(std::lround(audio.rate));
  info.channels = 2;
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  if (!file) {
    *error = "cannot write " + path + ": " + sf_strerror(nullptr);
    return false;
  }
  const auto frames = static_cast<sf_count_t>(audio.frames());
  const bool ok = sf_writef_float(file, audio.samples.data(), frames) == frames;
  sf_close(file);
  if (!ok) *error = "cannot write " + path;
  return ok;
}

bool resampleAudio(const Audio& in, double rate, Audio* out, std::string* error) {
  if (!(in.rate > 0) || !(rate > 0)) {
    *error = "a rate is not positive";
    return false;
  }
  if (in.rate == rate) {
    *out = in;
    return true;
  }
  Audio result;
  result.rate = rate;
  const auto capacity = static_cast<std::size_t>(std::ceil(static_cast<double>(in.frames()) * rate / in.rate)) + 16;
  result.samples.resize(capacity * 2);
  std::size_t done = 0;
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
  const soxr_error_t failed = soxr_oneshot(in.rate, rate, 2, in.samples.data(), in.frames(), nullptr,
                                           result.samples.data(), capacity, &done, &io, &quality, nullptr);
  if (failed) {
    *error = std::string("rate conversion failed: ") + failed;
    return false;
  }
  result.samples.resize(done * 2);
  *out = std::move(result);
  return true;
}

namespace {

// A windowed-sinc low-pass (Blackman) of `taps` taps, unity gain at DC.
std::vector<double> lowPass(double cutoffHz, double rate, int taps) {
  std::vector<double> h(static_cast<std::size_t>(taps));
  const double fc = cutoffHz / rate;
  const int mid = taps / 2;
  double sum = 0;
  for (int i = 0; i < taps; ++i) {
    const double x = i - mid;
    const double sinc = x == 0 ? 2 * fc : std::sin(2 * std::numbers::pi * fc * x) / (std::numbers::pi * x);
    const double w = 0.42 - 0.5 * std::cos(2 * std::numbers::pi * i / (taps - 1)) +
                     0.08 * std::cos(4 * std::numbers::pi * i / (taps - 1));
    h[static_cast<std::size_t>(i)] = sinc * w;
    sum += h[static_cast<std::size_t>(i)];
  }
  for (auto& v : h) v /= sum;
  return h;
}

// Second-order Butterworth high-pass, applied twice: removes what lies below `cutoffHz`.
void highPass(std::vector<double>& x, double cutoffHz, double rate) {
  const double w = 2 * std::numbers::pi * cutoffHz / rate;
  const double alpha = std::sin(w) / std::numbers::sqrt2;  // sin(w) / 2Q with Q = 1/sqrt(2)
  const double c = std::cos(w);
  const double a0 = 1 + alpha;
  const double b0 = (1 + c) / 2 / a0, b1 = -(1 + c) / a0, b2 = (1 + c) / 2 / a0;
  const double a1 = -2 * c / a0, a2 = (1 - alpha) / a0;
  for (int pass = 0; pass < 2; ++pass) {
    double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    for (auto& v : x) {
      const double y = b0 * v + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
      x2 = x1;
      x1 = v;
      y2 = y1;
      y1 = y;
      v = y;
    }
  }
}

}  // namespace

Audio makeDemoClip(double rate, double seconds, std::uint64_t seed) {
  Audio clip;
  clip.rate = rate;
  const auto frames = static_cast<std::size_t>(std::ceil(std::max(seconds, 0.0) * rate));
  clip.samples.assign(frames * 2, 0.0f);
  if (frames == 0) return clip;

  const auto h = lowPass(14500, rate, 255);
  const std::size_t taps = h.size();
  std::mt19937_64 random(seed);
  for (int channel = 0; channel < 2; ++channel) {
    // Uniform white noise, then the low-pass (direct convolution) and the high-pass.
    std::vector<double> white(frames + taps);
    for (auto& v : white) v = static_cast<double>(random() >> 11) * 0x1.0p-53 * 2 - 1;
    std::vector<double> noise(frames);
    for (std::size_t i = 0; i < frames; ++i) {
      double acc = 0;
      for (std::size_t k = 0; k < taps; ++k) acc += h[k] * white[i + k];
      noise[i] = acc;
    }
    highPass(noise, 50, rate);
    for (std::size_t i = 0; i < frames; ++i) clip.samples[2 * i + static_cast<std::size_t>(channel)] = static_cast<float>(0.3 * noise[i]);
  }
  // Logarithmic chirp: phase = 2π f0 T / ln(f1/f0) (e^{t ln(f1/f0)/T} − 1).
  const double f0 = 100, f1 = 12000, duration = static_cast<double>(frames) / rate;
  const double k = std::log(f1 / f0) / duration;
  for (std::size_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / rate;
    const auto chirp = static_cast<float>(0.1 * std::sin(2 * std::numbers::pi * f0 / k * (std::exp(k * t) - 1)));
    clip.samples[2 * i] += chirp;
    clip.samples[2 * i + 1] += chirp;
  }
  // Short fades so the clip starts and ends without a click.
  const std::size_t fade = std::min<std::size_t>(frames / 2, static_cast<std::size_t>(rate * 0.005));
  for (std::size_t i = 0; i < fade; ++i) {
    const auto g = static_cast<float>(static_cast<double>(i) / static_cast<double>(fade));
    for (int c = 0; c < 2; ++c) {
      clip.samples[2 * i + static_cast<std::size_t>(c)] *= g;
      clip.samples[2 * (frames - 1 - i) + static_cast<std::size_t>(c)] *= g;
    }
  }
  return clip;
}

}  // namespace headless
