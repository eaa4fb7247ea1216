// sv-separate end to end on the karaoke development model: a 48 kHz file comes out as one
// 44.1 kHz WAV per stem, every frame accounted for, at the model's constant-mask levels.
#include <gtest/gtest.h>

#include <sndfile.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <numbers>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Runs the separation program through the shell on files in a scratch directory and checks its
// exit status and the stems it writes. The fixture owns the directory: it exists before a test
// body starts and is removed with everything in it afterwards. The tests write their input there
// with libsndfile, and readWav and rms turn the results back into a rate, a length and a level
// that can be compared with the input.
struct Wav {
  int rate = 0;
  std::vector<float> frames;  // interleaved stereo
};

// A file that cannot be opened gives rate 0 and no frames, so callers check the rate before they
// use the samples.
Wav readWav(const fs::path& path) {
  SF_INFO info{};
  Wav w;
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (!f) return w;
  w.rate = info.samplerate;
  w.frames.resize(static_cast<std::size_t>(info.frames) * static_cast<std::size_t>(info.channels));
  sf_readf_float(f, w.frames.data(), info.frames);
  sf_close(f);
  return w;
}

// Averages over the samples of both channels together; an empty vector gives 0 instead of a
// division by zero.
double rms(const std::vector<float>& x) {
  double sum = 0;
  for (float v : x) sum += double(v) * v;
  return x.empty() ? 0 : std::sqrt(sum / double(x.size()));
}

class SeparateTool : public ::testing::Test {
protected:
  // The process id keeps test processes that run at the same time out of each other's files.
  fs::path dir = fs::temp_directory_path() / ("sv-separate-test-" + std::to_string(::getpid()));
  SeparateTool() { fs::create_directories(dir); }
  ~SeparateTool() override { fs::remove_all(dir); }
  // Returns the raw status of std::system, so a nonzero exit code has to be taken out with
  // WEXITSTATUS. The shell splits args at spaces, so paths in it must contain none.
  int run(const std::string& args) {
    return std::system((std::string(SV_SEPARATE) + " " + args + " > /dev/null 2>&1").c_str());
  }
};

TEST_F(SeparateTool, SeparatesAFileIntoStemFiles) {
  constexpr int kRate = 48000, kFrames = 48000;
  std::vector<float> input(2 * kFrames);
  for (int i = 0; i < kFrames; ++i) {
    input[2 * i] = static_cast<float>(0.4 * std::sin(2 * std::numbers::pi * 300 * i / kRate));
    input[2 * i + 1] = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 500 * i / kRate));
  }
  SF_INFO info{};
  info.samplerate = kRate;
  info.channels = 2;
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  SNDFILE* f = sf_open((dir / "in.wav").c_str(), SFM_WRITE, &info);
  ASSERT_NE(f, nullptr);
  sf_writef_float(f, input.data(), kFrames);
  sf_close(f);

  const std::string model = std::string(SV_MODELS_DIR) + "/vocals16cm17.crypt";
  ASSERT_EQ(run(model + " " + (dir / "in.wav").string() + " " + (dir / "out").string() + " --karaoke"), 0);
  const Wav vocals = readWav(dir / "out" / "vocals.wav");
  const Wav residual = readWav(dir / "out" / "residual.wav");
  ASSERT_EQ(vocals.rate, 44100);
  ASSERT_EQ(residual.rate, 44100);
  // One second in, one second (give or take the resampler's last frames) out.
  EXPECT_NEAR(double(vocals.frames.size()) / 2, 44100.0, 8.0);
  EXPECT_EQ(vocals.frames.size(), residual.frames.size());
  // The input's level is sqrt((0.4²/2 + 0.3²/2) / 2) = 0.25, so each stem should come out near
  // 0.125. Being a mean, rms can be compared across the different sample counts of 48 kHz and 44.1
  // kHz.
  EXPECT_NEAR(rms(vocals.frames) / rms(input), 0.5, 0.01);
  EXPECT_NEAR(rms(residual.frames) / rms(input), 0.5, 0.01);
}

TEST_F(SeparateTool, RefusesBadArgumentsAndModels) {
  const std::string model = std::string(SV_MODELS_DIR) + "/vocals16cm17.crypt";
  EXPECT_EQ(WEXITSTATUS(run("")), 2);
  EXPECT_EQ(WEXITSTATUS(run(model + " in.wav out --chunk 3X")), 2);
  EXPECT_EQ(WEXITSTATUS(run((dir / "missing.crypt").string() + " in.wav out")), 1);
  // A readable input but no container: the library's initialization error, and no stem files.
  SF_INFO info{};
  info.samplerate = 44100;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* f = sf_open((dir / "in.wav").c_str(), SFM_WRITE, &info);
  ASSERT_NE(f, nullptr);
  // Closing without writing a frame leaves a WAV with a header and no audio, enough for an input
  // that opens.
  sf_close(f);
  std::FILE* junk = std::fopen((dir / "junk.crypt").c_str(), "wb");
  ASSERT_NE(junk, nullptr);
  // 64 repeats of 12 characters make a file of 768 bytes, so the model is neither missing nor
  // empty.
  for (int i = 0; i < 64; ++i) std::fputs("not a model ", junk);
  std::fclose(junk);
  EXPECT_EQ(WEXITSTATUS(run((dir / "junk.crypt").string() + " " + (dir / "in.wav").string() + " " + (dir / "out").string())), 1);
  EXPECT_FALSE(fs::exists(dir / "out"));
}

}  // namespace
