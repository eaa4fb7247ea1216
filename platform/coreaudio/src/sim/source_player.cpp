/*
 * Decodes or copies a whole source into interleaved stereo when it is created, then plays it block
 * by block at the rate each render call names. A render call is cut into runs at the edges of the
 * configured silences. Audible runs are read straight from the stored frames or, when the rates
 * differ, pass through a resampler and a FIFO. Playback time and file position advance separately,
 * so a silence delays the audio instead of covering part of it.
 */
#include "source_player.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <sndfile.h>

namespace simaudio::detail {

namespace {
// File frames handed to the resampler per step; inBlock_ and the FIFO are both sized from it.
constexpr std::size_t kInputBlockFrames = 1024;

// Mono goes to both sides; of three or more channels just the first two are kept. With 4 channels,
// frame 2 comes from samples 8 and 9.
bool toStereo(const float* in, std::size_t frames, std::uint32_t channels, std::vector<float>& out) {
  if (channels == 0) return false;
  out.resize(2 * frames);
  for (std::size_t i = 0; i < frames; ++i) {
    const float l = in[i * channels];
    const float r = channels > 1 ? in[i * channels + 1] : l;
    out[2 * i] = l;
    out[2 * i + 1] = r;
  }
  return true;
}
}  // namespace

std::unique_ptr<SourcePlayer> SourcePlayer::create(const SourceSpec& setup, std::string* error) {
  auto fail = [&](std::string text) -> std::unique_ptr<SourcePlayer> {
    if (error) *error = std::move(text);
    return nullptr;
  };
  std::unique_ptr<SourcePlayer> p(new SourcePlayer);
  if (!setup.path.empty()) {
    SF_INFO info{};
    SNDFILE* f = sf_open(setup.path.c_str(), SFM_READ, &info);
    if (!f) return fail("cannot open " + setup.path + ": " + sf_strerror(nullptr));
    // The sign checks run before the casts, where a negative count would become a huge one. The
    // last test caps a file at 2^31 samples, or 2^30 stereo frames.
    if (info.channels <= 0 || info.samplerate <= 0 || info.frames < 0 ||
        static_cast<std::uint64_t>(info.frames) * static_cast<std::uint64_t>(info.channels) > (1ull << 31)) {
      sf_close(f);
      return fail("unsupported audio file " + setup.path);
    }
    std::vector<float> raw(static_cast<std::size_t>(info.frames) * static_cast<std::size_t>(info.channels));
    const sf_count_t got = sf_readf_float(f, raw.data(), info.frames);
    sf_close(f);
    // Uses the count actually read, so a file that ends early gives a shorter source and no zero
    // tail.
    toStereo(raw.data(), static_cast<std::size_t>(std::max<sf_count_t>(got, 0)), static_cast<std::uint32_t>(info.channels),
             p->frames_);
    p->rate_ = info.samplerate;
  } else {
    if (setup.channels == 0 || setup.frames.size() % setup.channels != 0) return fail("frames do not match the channel count");
    if (!std::isfinite(setup.sampleRate) || setup.sampleRate <= 0) return fail("invalid sample rate");
    toStereo(setup.frames.data(), setup.frames.size() / setup.channels, setup.channels, p->frames_);
    p->rate_ = setup.sampleRate;
  }
  p->gain_ = setup.gain;
  p->loop_ = setup.loop;
  p->silences_ = setup.silences;
  p->inBlock_.resize(2 * kInputBlockFrames);
  return p;
}

// Starts a new rate epoch. The seconds played so far move into epochSeconds_, which keeps silences
// in place on the playback clock: after 96000 frames at 48000 Hz, a silence at 3 s starts at frame
// (3 − 2) × 44100 = 44100 of an epoch at 44100 Hz. Converted frames still in the FIFO are dropped,
// while position_ stays.
void SourcePlayer::configure(double deviceRate) {
  if (outRate_ > 0) epochSeconds_ += static_cast<double>(epochFrames_) / outRate_;
  epochFrames_ = 0;
  outRate_ = deviceRate;
  fifoStart_ = fifoEnd_ = 0;
  resampler_.reset();
  if (deviceRate != rate_) {
    resampler_ = audiodsp::StreamResampler::create(rate_, deviceRate, 2, audiodsp::ResamplerQuality::high);
    const double ratio = deviceRate / rate_;
    // Room for one converted block beside the frames already waiting for a request. From 44100 to
    // 48000 Hz a block of 1024 becomes at most 1115 frames by this formula.
    const auto cap = static_cast<std::size_t>(std::ceil(kInputBlockFrames * ratio)) + Server::kMaxIOFrames + 1024;
    fifo_.assign(2 * cap, 0.0f);
  }
}

void SourcePlayer::readFile(float* out, std::size_t k) {
  const std::size_t total = frames_.size() / 2;
  std::size_t i = 0;
  while (i < k) {
    if (position_ >= total) {
      // Without the total check, an empty looping source would copy nothing and never leave the
      // loop.
      if (loop_ && total > 0) {
        position_ = 0;
      } else {
        std::memset(out + 2 * i, 0, 2 * (k - i) * sizeof(float));
        return;
      }
    }
    const std::size_t n = std::min(k - i, total - position_);
    std::memcpy(out + 2 * i, frames_.data() + 2 * position_, 2 * n * sizeof(float));
    position_ += n;
    i += n;
  }
}

// Tops up the FIFO one file block at a time until k frames wait there; what is left over serves
// the next call.
void SourcePlayer::produce(float* out, std::size_t k) {
  if (!resampler_) {
    readFile(out, k);
    return;
  }
  const std::size_t capacity = fifo_.size() / 2;
  while (fifoEnd_ - fifoStart_ < k) {
    // The resampler writes after fifoEnd_, so moving the waiting frames to the front joins all
    // free space there.
    if (fifoStart_ > 0) {  // compact
      std::memmove(fifo_.data(), fifo_.data() + 2 * fifoStart_, 2 * (fifoEnd_ - fifoStart_) * sizeof(float));
      fifoEnd_ -= fifoStart_;
      fifoStart_ = 0;
    }
    readFile(inBlock_.data(), kInputBlockFrames);
    std::size_t offered = 0;
    while (offered < kInputBlockFrames && fifoEnd_ < capacity) {
      std::size_t consumed = 0;
      const std::size_t made = resampler_->process(inBlock_.data() + 2 * offered, kInputBlockFrames - offered, &consumed,
                                                   fifo_.data() + 2 * fifoEnd_, capacity - fifoEnd_);
      fifoEnd_ += made;
      offered += consumed;
      if (consumed == 0 && made == 0) break;
    }
    if (offered == 0) {  // the converter failed: play silence rather than spin
      const std::size_t have = fifoEnd_ - fifoStart_;
      std::memcpy(out, fifo_.data() + 2 * fifoStart_, 2 * have * sizeof(float));
      std::memset(out + 2 * have, 0, 2 * (k - have) * sizeof(float));
      fifoStart_ = fifoEnd_ = 0;
      return;
    }
  }
  std::memcpy(out, fifo_.data() + 2 * fifoStart_, 2 * k * sizeof(float));
  fifoStart_ += k;
}

// Each pass handles one run that is wholly silent or wholly audible. With n = 512 and a silence
// over frames 100 to 300 of the epoch, a first call plays 100 frames, clears 200 and plays 212.
void SourcePlayer::render(double deviceRate, float* out, std::uint32_t n) {
  if (deviceRate != outRate_) configure(deviceRate);
  std::uint32_t i = 0;
  while (i < n) {
    const auto t = static_cast<std::int64_t>(epochFrames_);
    std::int64_t limit = n - i;
    bool silent = false;
    for (const Silence& s : silences_) {
      const auto start = std::llround((s.atSeconds - epochSeconds_) * outRate_);
      const auto end = std::llround((s.atSeconds + s.durationSeconds - epochSeconds_) * outRate_);
      if (end <= start) continue;
      if (t >= start && t < end) {
        silent = true;
        limit = std::min<std::int64_t>(limit, end - t);
      } else if (start > t) {
        // The nearest edge ahead ends the run. Both limits are above zero, so each pass advances,
        // and overlapping silences are tested again at the next edge.
        limit = std::min<std::int64_t>(limit, start - t);
      }
    }
    const auto k = static_cast<std::uint32_t>(limit);
    if (silent) {
      std::memset(out + 2 * i, 0, 2 * k * sizeof(float));
    } else {
      produce(out + 2 * i, k);
    }
    i += k;
    epochFrames_ += k;
  }
  if (gain_ != 1.0f)
    for (std::uint32_t j = 0; j < 2 * n; ++j) out[j] *= gain_;
}

}  // namespace simaudio::detail
