/*
 * Moves stereo float audio between sound files and memory, converts its rate, and synthesises a
 * reproducible test clip. Reading and converting build their result in a local Audio and hand it
 * over only on success, so a failed call leaves *out as it was. The clip is made in a fixed order:
 * filtered noise for one channel after the other from a single generator, then the chirp added to
 * both, then the fades.
 */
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
    // May return fewer frames than the file's header announces; the clip is sized by what was
    // read.
    const sf_count_t got = sf_readf_float(file, raw.data(), info.frames);
    audio.samples.resize(static_cast<std::size_t>(got) * 2);
    for (sf_count_t i = 0; i < got; ++i) {
      const auto f = static_cast<std::size_t>(i);
      audio.samples[2 * f] = raw[f * static_cast<std::size_t>(info.channels)];
      // The last channel of the frame: index 2f + 1 for stereo, and f again for mono, which puts
      // the one channel on both sides.
      audio.samples[2 * f + 1] = raw[f * static_cast<std::size_t>(info.channels) + (info.channels - 1)];
    }
  }
  sf_close(file);
  if (ok) *out = std::move(audio);
  return ok;
}

bool writeAudio(const std::string& path, const Audio& audio, std::string* error) {
  SF_INFO info{};
  // The file's rate is a whole number, so a fractional one is rounded: 44100.4 is stored as 44100.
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

std::unique_ptr<AudioFileWriter> AudioFileWriter::open(const std::string& path, double rate, std::string* error) {
  SF_INFO info{};
  info.samplerate = static_cast<int>(std::lround(rate));
  info.channels = 2;
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  if (!file) {
    *error = "cannot write " + path + ": " + sf_strerror(nullptr);
    return nullptr;
  }
  // Makes libsndfile rewrite the header after each write. Without it the lengths in the header
  // would only be right once the file was closed.
  sf_command(file, SFC_SET_UPDATE_HEADER_AUTO, nullptr, SF_TRUE);
  return std::unique_ptr<AudioFileWriter>(new AudioFileWriter(file));
}

// The result of close() is lost here; a caller that must know whether it worked calls close()
// first.
AudioFileWriter::~AudioFileWriter() { close(); }

bool AudioFileWriter::append(const float* samples, std::size_t frames) {
  if (!file_) return false;
  const auto n = static_cast<sf_count_t>(frames);
  return sf_writef_float(file_, samples, n) == n;
}

bool AudioFileWriter::close() {
  // A null file_ means already closed: closing again succeeds, while append() fails.
  if (!file_) return true;
  const bool ok = sf_close(file_) == 0;
  file_ = nullptr;
  return ok;
}

bool resampleAudio(const Audio& in, double rate, Audio* out, std::string* error) {
  // The negated form refuses NaN as well as zero and negative rates.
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
  // Rounded up with 16 frames to spare: 44100 frames from 44100 to 48000 Hz get room for 48016.
  // The vector is cut to what was really produced afterwards.
  const auto capacity = static_cast<std::size_t>(std::ceil(static_cast<double>(in.frames()) * rate / in.rate)) + 16;
  result.samples.resize(capacity * 2);
  std::size_t done = 0;
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
  // Null means success; otherwise this is the library's error text.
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
    // At the centre the quotient would be 0 / 0; 2 × fc is its limit. An odd `taps` puts that
    // centre on a tap and makes the filter symmetric.
    const double sinc = x == 0 ? 2 * fc : std::sin(2 * std::numbers::pi * fc * x) / (std::numbers::pi * x);
    const double w = 0.42 - 0.5 * std::cos(2 * std::numbers::pi * i / (taps - 1)) +
                     0.08 * std::cos(4 * std::numbers::pi * i / (taps - 1));
    h[static_cast<std::size_t>(i)] = sinc * w;
    sum += h[static_cast<std::size_t>(i)];
  }
  for (auto& v : h) v /= sum;
  return h;
}

// Second-order Butterworth high-pass at `cutoffHz`, one sample at a time: two of them in a row
// remove what lies below the cutoff.
class HighPass {
 public:
  HighPass(double cutoffHz, double rate) {
    const double w = 2 * std::numbers::pi * cutoffHz / rate;
    const double alpha = std::sin(w) / std::numbers::sqrt2;  // sin(w) / 2Q with Q = 1/sqrt(2)
    const double c = std::cos(w);
    const double a0 = 1 + alpha;
    // Dividing by a0 here spares each sample a division. The three b values add up to 0, so a
    // constant input fades to nothing.
    b0_ = (1 + c) / 2 / a0, b1_ = -(1 + c) / a0, b2_ = (1 + c) / 2 / a0;
    a1_ = -2 * c / a0, a2_ = (1 - alpha) / a0;
  }
  double operator()(double v) {
    const double y = b0_ * v + b1_ * x1_ + b2_ * x2_ - a1_ * y1_ - a2_ * y2_;
    // The older value moves first; the other way round, x1_ would be overwritten before x2_ took
    // it.
    x2_ = x1_;
    x1_ = v;
    y2_ = y1_;
    y1_ = y;
    return y;
  }

 private:
  double b0_, b1_, b2_, a1_, a2_;
  double x1_ = 0, x2_ = 0, y1_ = 0, y2_ = 0;
};

}  // namespace

Audio makeDemoClip(double rate, double seconds, std::uint64_t seed) {
  Audio clip;
  clip.rate = rate;
  // A negative length counts as 0 and gives an empty clip; a part of a frame is rounded up.
  const auto frames = static_cast<std::size_t>(std::ceil(std::max(seconds, 0.0) * rate));
  clip.samples.assign(frames * 2, 0.0f);
  if (frames == 0) return clip;

  const auto h = lowPass(14500, rate, 255);
  const std::size_t taps = h.size();
  std::mt19937_64 random(seed);
  for (int channel = 0; channel < 2; ++channel) {
    // Uniform white noise, then the low-pass (direct convolution over the newest `taps` values,
    // kept in a ring) and the high-pass; one frame at a time, so nothing but the clip is held.
    std::vector<double> white(taps);
    // The top 53 bits, as many as a double holds, scaled to [0, 1) and then to [-1, 1). The
    // standard fixes this generator's sequence, so a seed gives the same noise values with any
    // library.
    const auto next = [&random] { return static_cast<double>(random() >> 11) * 0x1.0p-53 * 2 - 1; };
    // Fills all but one slot, so that the first frame is already filtered over a full window.
    for (std::size_t k = 0; k + 1 < taps; ++k) white[k] = next();
    // Filters carry state from sample to sample, so each channel starts with fresh ones.
    HighPass first(50, rate), second(50, rate);
    for (std::size_t i = 0; i < frames; ++i) {
      // Overwrites the oldest value: with 255 taps, frame 0 writes slot 254 and frame 1 slot 0.
      // Reading from slot i % taps on then goes from oldest to newest.
      white[(i + taps - 1) % taps] = next();
      double acc = 0;
      for (std::size_t k = 0; k < taps; ++k) acc += h[k] * white[(i + k) % taps];
      clip.samples[2 * i + static_cast<std::size_t>(channel)] = static_cast<float>(0.3 * second(first(acc)));
    }
    // One value more per channel than the filter reads, so a seed's clip stays what it was.
    next();
  }
  // Logarithmic chirp: phase = 2π f0 T / ln(f1/f0) (e^{t ln(f1/f0)/T} − 1).
  const double f0 = 100, f1 = 12000, duration = static_cast<double>(frames) / rate;
  const double k = std::log(f1 / f0) / duration;
  for (std::size_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / rate;
    // The frequency at time t is f0 × e^(kt), so it rises by the same ratio in equal times:
    // halfway through it is 100 × √120, about 1095 Hz.
    const auto chirp = static_cast<float>(0.1 * std::sin(2 * std::numbers::pi * f0 / k * (std::exp(k * t) - 1)));
    clip.samples[2 * i] += chirp;
    clip.samples[2 * i + 1] += chirp;
  }
  // Short fades so the clip starts and ends without a click.
  const std::size_t fade = std::min<std::size_t>(frames / 2, static_cast<std::size_t>(rate * 0.005));
  // At 48 kHz the fade is 240 frames and silences the very first and last one. Being at most half
  // the clip, the two fades never overlap, and a one-frame clip has none, so nothing is divided by
  // 0.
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
