// simaudio-play end to end on the manual clock: from a generated 44.1 kHz file, the speaker file
// is silent exactly while the tap is held and nowhere else, and the capture file holds the
// source resampled to the device rate, frame for frame from the first muted frame.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <numbers>
#include <vector>

#include <sndfile.h>
#include <unistd.h>

#include "audiodsp/stream_resampler.h"
#include "play_session.h"

namespace {

// Runs play sessions in-process through runPlay and judges them by the files they leave behind.
// The main test writes a generated source as a WAV, plays it with a tap held over part of the run,
// then checks the speaker and capture files against the frame positions in the report and against
// a resampling done here. The other tests cover a missing input and a tone that must outlast its
// own length. Input and results meet in a per-process temporary directory, reached through path()
// and removed with the fixture.
struct Wav {
  int rate = 0;
  std::vector<float> frames;  // interleaved stereo
  std::size_t count() const { return frames.size() / 2; }
};

// A file that cannot be opened comes back with rate 0 and no frames, so the callers' assertions on
// rate or count stop the test before a sample is indexed.
Wav readWav(const std::string& path) {
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  Wav w;
  if (!f) return w;
  EXPECT_EQ(info.channels, 2);
  w.rate = info.samplerate;
  w.frames.resize(static_cast<std::size_t>(info.frames) * 2);
  sf_readf_float(f, w.frames.data(), info.frames);
  sf_close(f);
  return w;
}

// The channels carry different tones, so swapped channels would show in the comparison with the
// capture.
std::vector<float> makeSource(double rate, double seconds) {
  const auto n = static_cast<std::size_t>(rate * seconds);
  std::vector<float> f(2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / rate;
    f[2 * i] = static_cast<float>(0.4 * std::sin(2 * std::numbers::pi * 441 * t) + 0.1 * std::sin(2 * std::numbers::pi * 1503 * t));
    f[2 * i + 1] = static_cast<float>(0.3 * std::cos(2 * std::numbers::pi * 660 * t));
  }
  return f;
}

class SimaudioPlay : public ::testing::Test {
 protected:
  SimaudioPlay() : dir_(std::filesystem::temp_directory_path() / ("simaudio-play-" + std::to_string(::getpid()))) {
    std::filesystem::create_directories(dir_);
  }
  ~SimaudioPlay() override { std::filesystem::remove_all(dir_); }
  std::string path(const char* name) const { return (dir_ / name).string(); }
  std::filesystem::path dir_;
};

}  // namespace

TEST_F(SimaudioPlay, TheSpeakerIsSilentExactlyWhileTheTapIsHeldAndTheCaptureIsTheResampledSource) {
  constexpr double kSourceRate = 44100;
  const auto source = makeSource(kSourceRate, 2.0);
  {
    SF_INFO info{};
    info.samplerate = static_cast<int>(kSourceRate);
    info.channels = 2;
    // Float samples keep the file equal to source: rounding to 16 bits could be off by 1.5e-5,
    // more than the 1e-5 allowed at the end.
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* f = sf_open(path("input.wav").c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr);
    sf_writef_float(f, source.data(), static_cast<sf_count_t>(source.size() / 2));
    sf_close(f);
  }

  simaudio::tool::PlayOptions o;
  o.input = path("input.wav");
  // Shorter than the 2 s input, so the source cannot run out, with half a second of sound on each
  // side of the tap.
  o.seconds = 1.5;
  o.speakerPath = path("speaker.wav");
  o.capturePath = path("capture.wav");
  o.muteFrom = 0.5;
  o.muteTo = 1.0;
  o.deviceRate = 48000;
  simaudio::tool::PlayReport r;
  std::string error;
  ASSERT_TRUE(simaudio::tool::runPlay(o, &r, &error)) << error;

  // The edges may miss 24000 and 48000 by up to 512 frames, about 10.7 ms; from here on the
  // reported frames count, not the requested times.
  EXPECT_NEAR(static_cast<double>(r.mutedFrom), 0.5 * 48000, 512);
  EXPECT_NEAR(static_cast<double>(r.mutedTo), 1.0 * 48000, 512);
  const Wav speaker = readWav(path("speaker.wav"));
  ASSERT_EQ(speaker.rate, 48000);
  ASSERT_EQ(speaker.count(), r.speakerFrames);
  ASSERT_GT(speaker.count(), r.mutedTo);
  for (std::size_t i = r.mutedFrom; i < r.mutedTo; ++i) ASSERT_EQ(speaker.frames[2 * i] + std::fabs(speaker.frames[2 * i + 1]), 0.0f) << i;
  // Every 10 ms outside the tap carries the source.
  auto rms = [&](std::size_t at) {
    // The right channel is a 0.3 cosine, so a full window gives about 0.21, twice the limit of
    // 0.1. The caller keeps at + 480 within the file.
    double sum = 0;
    for (std::size_t i = at; i < at + 480; ++i) sum += speaker.frames[2 * i + 1] * speaker.frames[2 * i + 1];
    return std::sqrt(sum / 480);
  };
  for (std::size_t at = 0; at + 480 <= r.mutedFrom; at += 480) ASSERT_GT(rms(at), 0.1) << at;
  for (std::size_t at = r.mutedTo; at + 480 <= speaker.count(); at += 480) ASSERT_GT(rms(at), 0.1) << at;
  // The loop takes whole windows from frame 0 and can leave up to 479 frames before the mute
  // unchecked: with mutedFrom at 24064 it ends at 24000. This window ends right at the edge.
  EXPECT_GT(rms(r.mutedFrom - 480), 0.1);
  EXPECT_GT(rms(r.mutedTo), 0.1);

  // The capture starts with the first muted frame and is the source resampled to 48 kHz.
  const Wav capture = readWav(path("capture.wav"));
  ASSERT_EQ(capture.rate, 48000);
  ASSERT_EQ(capture.count(), r.captureFrames);
  EXPECT_EQ(r.captureFirstFrame, r.mutedFrom);
  EXPECT_EQ(r.captureUnderruns, 0u);
  EXPECT_GT(capture.count(), (r.mutedTo - r.mutedFrom) * 9 / 10);
  auto resampler = audiodsp::StreamResampler::create(kSourceRate, 48000, 2, audiodsp::ResamplerQuality::high);
  // The 88200 source frames become about 96000 at 48 kHz; the extra 4096 floats are room for 2048
  // more frames.
  std::vector<float> reference(2 * 96000 + 4096);
  std::size_t made = 0;
  for (std::size_t at = 0; at < source.size() / 2; at += 1024) {
    const std::size_t n = std::min<std::size_t>(1024, source.size() / 2 - at);
    std::size_t offered = 0;
    // One call may consume only part of what it is offered, so the rest is offered again until the
    // block is used up.
    while (offered < n) {
      std::size_t consumed = 0;
      made += resampler->process(source.data() + 2 * (at + offered), n - offered, &consumed, reference.data() + 2 * made,
                                 reference.size() / 2 - made);
      offered += consumed;
    }
  }
  ASSERT_GE(made, r.captureFirstFrame + capture.count());
  float worst = 0;
  // The reference was resampled from the first source frame on, so its index is the device frame
  // and the capture is compared from captureFirstFrame, not from 0.
  for (std::size_t k = 0; k < capture.count(); ++k)
    for (int c = 0; c < 2; ++c)
      worst = std::max(worst, std::fabs(capture.frames[2 * k + c] - reference[2 * (r.captureFirstFrame + k) + c]));
  EXPECT_LT(worst, 1e-5f);
}

TEST_F(SimaudioPlay, AnUnreadableInputIsAnError) {
  simaudio::tool::PlayOptions o;
  // Nothing writes this file into the test's own directory, and the error text has to name it.
  o.input = path("missing.wav");
  o.seconds = 0.1;
  std::string error;
  EXPECT_FALSE(simaudio::tool::runPlay(o, nullptr, &error));
  EXPECT_NE(error.find("missing.wav"), std::string::npos);
}

TEST_F(SimaudioPlay, TheGeneratedToneLoopsForTheWholeRun) {
  simaudio::tool::PlayOptions o;
  o.toneHz = 440;
  o.seconds = 2.5;
  o.speakerPath = path("speaker.wav");
  o.deviceRate = 48000;
  std::string error;
  ASSERT_TRUE(simaudio::tool::runPlay(o, nullptr, &error)) << error;
  const Wav speaker = readWav(path("speaker.wav"));
  // Also keeps the subtraction of 4800 below from wrapping around.
  ASSERT_GT(speaker.count(), 2 * 48000u);
  // The tone is one second long: its third second must still sound.
  double sum = 0;
  for (std::size_t i = speaker.count() - 4800; i < speaker.count(); ++i) sum += speaker.frames[2 * i] * speaker.frames[2 * i];
  EXPECT_GT(std::sqrt(sum / 4800), 0.1);
}
