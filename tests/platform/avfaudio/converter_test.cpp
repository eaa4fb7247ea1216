// The streaming converter: accuracy against an ideal signal, independence from how the input is
// split, frames kept across calls when the output fills up, the end of the stream, and errors.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>

#include "avfaudio/converter.h"
#include "avfaudio/faults.h"

using namespace av;

namespace {

// 997 is prime and divides neither 44100 nor 48000, so at both rates the samples repeat only after
// a full second.
constexpr double kToneHz = 997;
// The residual is a ratio of energies, so -90 dB lets the error hold one billionth of the signal's
// energy.
constexpr double kResidualLimitDb = -90;

AVAudioFormat interleavedStereo(double rate) { return *AVAudioFormat::make(AVAudioCommonFormat::pcmFormatFloat32, rate, 2, true); }

// The phase depends only on the frame's number in the whole stream, so pieces join without a jump
// and residualDb() can compute the same signal at the output rate.
double tone(double rate, std::size_t frame) { return 0.5 * std::sin(2 * std::numbers::pi * kToneHz * static_cast<double>(frame) / rate); }

// Feeds `frames` frames of the tone at `inRate` in pieces of the given sizes and collects all
// output (left channel), with an output capacity of `capacity` frames per call.
std::vector<float> convertTone(AVAudioConverter& converter, std::size_t frames, const std::vector<std::uint32_t>& pieces,
                               std::uint32_t capacity) {
  const double inRate = converter.inputFormat().sampleRate();
  // A piece must fit in these 8192 frames; the tests pass 4096 at most.
  auto in = AVAudioPCMBuffer::make(converter.inputFormat(), 8192);
  auto out = AVAudioPCMBuffer::make(converter.outputFormat(), capacity);
  std::vector<float> result;
  std::size_t fed = 0;
  std::size_t piece = 0;
  // Takes only the frames the last call produced. Left samples are two apart when interleaved and
  // adjacent otherwise.
  auto collect = [&] {
    const float* const* d = out->floatChannelData();
    for (std::uint32_t i = 0; i < out->frameLength(); ++i)
      result.push_back(converter.outputFormat().isInterleaved() ? d[0][2 * i] : d[0][i]);
  };
  while (fed < frames) {
    // The sizes are reused in a cycle and the last piece is cut to what remains: 48000 frames in
    // pieces of 4096 are 11 full ones and one of 2944.
    const std::uint32_t n = static_cast<std::uint32_t>(std::min<std::size_t>(pieces[piece++ % pieces.size()], frames - fed));
    for (std::uint32_t i = 0; i < n; ++i) {
      const auto v = static_cast<float>(tone(inRate, fed + i));
      in->floatChannelData()[0][2 * i] = v;
      in->floatChannelData()[0][2 * i + 1] = -v;
    }
    in->setFrameLength(n);
    fed += n;
    // Reset once per piece, not per convert() call, so the block hands over the same frames only
    // once however many calls the piece takes.
    bool given = false;
    // Once the output fills up, the rest waits in the converter for the next calls.
    for (;;) {
      Error error;
      const auto status = converter.convert(*out, &error, [&](std::uint32_t, AVAudioConverterInputStatus* s) -> AVAudioPCMBuffer* {
        if (given) {
          *s = AVAudioConverterInputStatus::noDataNow;
          return nullptr;
        }
        given = true;
        *s = AVAudioConverterInputStatus::haveData;
        return in.get();
      });
      EXPECT_NE(status, AVAudioConverterOutputStatus::error) << error.localizedDescription;
      // Collected before the status is tested, because the call that ends the loop can carry
      // frames too.
      collect();
      // Only haveData asks for another call. A piece of 4096 frames going from 44100 to 48000 Hz
      // gives about 4458 frames, so a capacity of 700 takes around seven calls.
      if (status != AVAudioConverterOutputStatus::haveData) break;
    }
  }
  // End of stream: drain what the filter holds.
  for (int i = 0; i < 1000; ++i) {
    // Unlike noDataNow, endOfStream says that nothing will follow. The bound of 1000 calls ends
    // the loop even if the converter never reports the end.
    const auto status = converter.convert(*out, nullptr, [](std::uint32_t, AVAudioConverterInputStatus* s) -> AVAudioPCMBuffer* {
      *s = AVAudioConverterInputStatus::endOfStream;
      return nullptr;
    });
    collect();
    if (status == AVAudioConverterOutputStatus::endOfStream) break;
  }
  return result;
}

// Compares output frame i with the ideal tone at i / rate, so a delay left in the output counts as
// error just as noise does. `skip` frames are left out at both ends, where the signal starts and
// stops abruptly.
double residualDb(const std::vector<float>& out, double rate, std::size_t skip) {
  double signal = 0, error = 0;
  // Adding `skip` to i, rather than subtracting it from the unsigned size, keeps a short output
  // from wrapping round to a huge limit.
  for (std::size_t i = skip; i + skip < out.size(); ++i) {
    const double ideal = tone(rate, i);
    signal += ideal * ideal;
    error += (out[i] - ideal) * (out[i] - ideal);
  }
  // The factor is 10, not 20, because both sums are already squares.
  return 10 * std::log10(error / signal);
}

std::unique_ptr<AVAudioConverter> mastering(double from, double to) {
  auto c = AVAudioConverter::make(interleavedStereo(from), interleavedStereo(to));
  c->setSampleRateConverterQuality(AVAudioQualityMax);
  c->setSampleRateConverterAlgorithm(AVSampleRateConverterAlgorithm_Mastering);
  return c;
}

}  // namespace

TEST(AVAudioConverter, RandomSplitsGiveTheSameAccurateStream) {
  constexpr std::size_t kFrames = 48000;
  // The fixed seed gives the same splits on every run.
  std::mt19937 rng(7);
  std::vector<std::uint32_t> random(64);
  for (auto& n : random) n = std::uniform_int_distribution<std::uint32_t>(1, 4096)(rng);

  // The capture path's sizing: 4096-frame input, ceil(44100 × 4096 ÷ 48000) + 512 = 4276 out.
  auto whole = mastering(48000, 44100);
  const auto reference = convertTone(*whole, kFrames, {4096}, 4276);
  // A new converter is needed because the first one has been told its stream is over.
  auto split = mastering(48000, 44100);
  const auto pieces = convertTone(*split, kFrames, random, 4276);

  EXPECT_NEAR(static_cast<double>(reference.size()), kFrames * 44100.0 / 48000.0, 2.0);
  // Must stop the test on a mismatch, since the loop below uses one index for both vectors.
  ASSERT_EQ(pieces.size(), reference.size());
  float worst = 0;
  for (std::size_t i = 0; i < pieces.size(); ++i) worst = std::max(worst, std::fabs(pieces[i] - reference[i]));
  // The split may change rounding but nothing more: 1e-6 is tiny beside the tone's amplitude of
  // 0.5.
  EXPECT_LT(worst, 1e-6f);
  EXPECT_LT(residualDb(pieces, 44100, 2000), kResidualLimitDb);

  // Upward too, and into a small output that fills up on every call.
  auto up = mastering(44100, 48000);
  // 44100 frames are one second of input, hence the 48000 frames expected.
  const auto upOut = convertTone(*up, 44100, random, 700);
  EXPECT_NEAR(static_cast<double>(upOut.size()), 48000.0, 2.0);
  EXPECT_LT(residualDb(upOut, 48000, 2000), kResidualLimitDb);
}

TEST(AVAudioConverter, EqualRatesCopyExactlyAcrossLayouts) {
  auto c = AVAudioConverter::make(interleavedStereo(44100), *AVAudioFormat::standard(44100, 2));
  ASSERT_TRUE(c);
  auto in = AVAudioPCMBuffer::make(c->inputFormat(), 4);
  const float frames[] = {0.1f, -0.1f, 0.2f, -0.2f, 0.3f, -0.3f, 0.4f, -0.4f};
  std::copy(frames, frames + 8, in->floatChannelData()[0]);
  in->setFrameLength(4);
  auto out = AVAudioPCMBuffer::make(c->outputFormat(), 4608);
  bool given = false;
  const auto status = c->convert(*out, nullptr, [&](std::uint32_t, AVAudioConverterInputStatus* s) -> AVAudioPCMBuffer* {
    *s = given ? AVAudioConverterInputStatus::noDataNow : AVAudioConverterInputStatus::haveData;
    // std::exchange returns the old value while setting the flag, so the first call gives the
    // buffer and later ones null. The status above has to be chosen first, while `given` is still
    // unchanged.
    return std::exchange(given, true) ? nullptr : in.get();
  });
  // Four frames cannot fill an output of 4608, so the call ends for want of input and still
  // delivers them.
  EXPECT_EQ(status, AVAudioConverterOutputStatus::inputRanDry);
  ASSERT_EQ(out->frameLength(), 4u);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(out->floatChannelData()[0][i], frames[2 * i]);
    EXPECT_EQ(out->floatChannelData()[1][i], frames[2 * i + 1]);
  }
}

TEST(AVAudioConverter, ErrorsAndRefusals) {
  EXPECT_FALSE(AVAudioConverter::make(interleavedStereo(48000), *AVAudioFormat::standard(44100, 1)));  // channel counts
  EXPECT_FALSE(AVAudioConverter::make(*AVAudioFormat::make(AVAudioCommonFormat::pcmFormatInt16, 48000, 2, true),
                                      interleavedStereo(44100)));
  faults::failNextConverterCreation();
  EXPECT_FALSE(AVAudioConverter::make(interleavedStereo(48000), interleavedStereo(44100)));
  // The same formats now succeed, so the injected failure was used up by one call.
  auto c = AVAudioConverter::make(interleavedStereo(48000), interleavedStereo(44100));
  ASSERT_TRUE(c);
  auto out = AVAudioPCMBuffer::make(c->outputFormat(), 4276);

  // Input in another format.
  auto wrong = AVAudioPCMBuffer::make(interleavedStereo(44100), 16);
  wrong->setFrameLength(16);
  Error error;
  EXPECT_EQ(c->convert(*out, &error,
                       [&](std::uint32_t, AVAudioConverterInputStatus* s) {
                         *s = AVAudioConverterInputStatus::haveData;
                         return wrong.get();
                       }),
            AVAudioConverterOutputStatus::error);
  EXPECT_FALSE(error.localizedDescription.empty());

  // An injected failure carries its error.
  faults::failNextConversion(Error{kAVFoundationErrorDomain, -1, "injected"});
  EXPECT_EQ(c->convert(*out, &error, [](std::uint32_t, AVAudioConverterInputStatus* s) {
    *s = AVAudioConverterInputStatus::noDataNow;
    // The cast gives the lambda a buffer pointer as its return type instead of nullptr_t.
    return static_cast<AVAudioPCMBuffer*>(nullptr);
  }),
            AVAudioConverterOutputStatus::error);
  EXPECT_EQ(error.localizedDescription, "injected");
  // Clears the faults so that the last check sees the converter's own behaviour.
  faults::resetFaults();

  // A block that says "have data" but gives nothing ends the call instead of spinning.
  EXPECT_EQ(c->convert(*out, nullptr, [](std::uint32_t, AVAudioConverterInputStatus* s) {
    *s = AVAudioConverterInputStatus::haveData;
    return static_cast<AVAudioPCMBuffer*>(nullptr);
  }),
            AVAudioConverterOutputStatus::inputRanDry);
}
