// Formats, PCM buffers and audio time: what callers rely on when they build buffers from raw
// stream descriptions and convert host times.
#include <gtest/gtest.h>

#include <cmath>

#include "avfaudio/audio_time.h"
#include "avfaudio/faults.h"
#include "avfaudio/format.h"
#include "avfaudio/pcm_buffer.h"
#include "coreaudio/backend.h"
#include "simaudio/server.h"

using namespace av;

// A refused request comes back as an empty optional, so callers must test the result before
// dereferencing it, as the other tests here do with ASSERT_TRUE.
TEST(AVAudioFormat, MakeRefusesWhatNoBufferCouldHold) {
  struct Case {
    const char* what;
    AVAudioCommonFormat f;
    double rate;
    std::uint32_t channels;
    bool interleaved;
    bool ok;
  };
  // The planar row fails because a planar layout needs one buffer per channel, so 17 channels need
  // 17 buffers, while six interleaved channels share one. NaN has its own row because a test such
  // as rate <= 0 is false for NaN and would let it through.
  const Case cases[] = {
      {"standard stereo", AVAudioCommonFormat::pcmFormatFloat32, 48000, 2, false, true},
      {"interleaved 6", AVAudioCommonFormat::pcmFormatFloat32, 44100, 6, true, true},
      {"rate 0", AVAudioCommonFormat::pcmFormatFloat32, 0, 2, false, false},
      {"rate NaN", AVAudioCommonFormat::pcmFormatFloat32, std::nan(""), 2, false, false},
      {"no channels", AVAudioCommonFormat::pcmFormatFloat32, 48000, 0, false, false},
      {"planar beyond a buffer list", AVAudioCommonFormat::pcmFormatFloat32, 48000, 17, false, false},
      {"other format", AVAudioCommonFormat::otherFormat, 48000, 2, false, false},
  };
  for (const Case& c : cases) EXPECT_EQ(AVAudioFormat::make(c.f, c.rate, c.channels, c.interleaved).has_value(), c.ok) << c.what;
}

TEST(AVAudioFormat, StreamDescriptionsRoundTripAndInconsistentOnesAreRefused) {
  auto interleaved = ca::makeFloatStreamDescription(48000, 2, true);
  auto f = AVAudioFormat::fromStreamDescription(interleaved);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->commonFormat(), AVAudioCommonFormat::pcmFormatFloat32);
  EXPECT_TRUE(f->isInterleaved());
  EXPECT_EQ(f->channelCount(), 2u);
  const auto back = f->streamDescription();
  // Two interleaved float channels of 4 bytes each make an 8-byte frame.
  EXPECT_EQ(back.mBytesPerFrame, 8u);
  EXPECT_EQ(back.mFormatFlags, interleaved.mFormatFlags);

  auto int16 = interleaved;
  // The assignment replaces the float flag instead of adding to it. Flags, bits and byte counts
  // must change together: two channels of 2 bytes make a 4-byte frame, and a PCM packet is one
  // frame.
  int16.mFormatFlags = ca::kAudioFormatFlagIsSignedInteger | ca::kAudioFormatFlagIsPacked;
  int16.mBitsPerChannel = 16;
  int16.mBytesPerFrame = int16.mBytesPerPacket = 4;
  ASSERT_TRUE(AVAudioFormat::fromStreamDescription(int16));
  EXPECT_EQ(AVAudioFormat::fromStreamDescription(int16)->commonFormat(), AVAudioCommonFormat::pcmFormatInt16);

  auto lying = interleaved;
  lying.mBytesPerFrame = 4;  // two float channels do not fit in 4 bytes
  EXPECT_FALSE(AVAudioFormat::fromStreamDescription(lying));
  // Only the format ID differs from the accepted description, so the refusal can come from nothing
  // else.
  auto notPCM = interleaved;
  notPCM.mFormatID = ca::fourcc("aac ");
  EXPECT_FALSE(AVAudioFormat::fromStreamDescription(notPCM));
  auto noRate = interleaved;
  noRate.mSampleRate = 0;
  EXPECT_FALSE(AVAudioFormat::fromStreamDescription(noRate));
}

TEST(AVAudioPCMBuffer, ChannelDataAndBufferListFollowTheLayoutAndLength) {
  // The second argument is the capacity in frames. The length starts at 0 and has to be set before
  // the buffer list describes any audio.
  auto planar = AVAudioPCMBuffer::make(*AVAudioFormat::standard(48000, 2), 100);
  ASSERT_TRUE(planar);
  EXPECT_EQ(planar->stride(), 1u);
  EXPECT_EQ(planar->audioBufferList()->mNumberBuffers, 2u);
  EXPECT_EQ(planar->frameLength(), 0u);
  planar->setFrameLength(60);
  // The byte size follows the length, not the capacity: 60 frames of 4 bytes are 240.
  EXPECT_EQ(planar->audioBufferList()->mBuffers[1].mDataByteSize, 240u);
  EXPECT_EQ(planar->audioBufferList()->mBuffers[1].mData, planar->floatChannelData()[1]);
  planar->floatChannelData()[1][99] = 1.0f;  // the whole capacity is writable
  // A length beyond the capacity is cut to it, so 1000 becomes 100 and the call reports nothing.
  planar->setFrameLength(1000);
  EXPECT_EQ(planar->frameLength(), 100u);
  // Each typed accessor answers only for its own sample type and returns null for another.
  EXPECT_EQ(planar->int16ChannelData(), nullptr);

  auto interleaved = AVAudioPCMBuffer::make(*AVAudioFormat::make(AVAudioCommonFormat::pcmFormatFloat32, 44100, 2, true), 4096);
  ASSERT_TRUE(interleaved);
  // The stride is the distance between two samples of one channel, so it is 2 when left and right
  // alternate.
  EXPECT_EQ(interleaved->stride(), 2u);
  EXPECT_EQ(interleaved->audioBufferList()->mNumberBuffers, 1u);
  EXPECT_EQ(interleaved->audioBufferList()->mBuffers[0].mNumberChannels, 2u);
  interleaved->setFrameLength(4096);
  EXPECT_EQ(interleaved->mutableAudioBufferList()->mBuffers[0].mDataByteSize, 4096u * 8);
  // Index 8191 is the right sample of the last frame, reached through channel 0's pointer because
  // both channels share one block. Its value shows that the memory starts zeroed.
  EXPECT_EQ(interleaved->floatChannelData()[0][2 * 4096 - 1], 0.0f);

  auto int16 = AVAudioPCMBuffer::make(*AVAudioFormat::make(AVAudioCommonFormat::pcmFormatInt16, 44100, 1, false), 10);
  ASSERT_TRUE(int16);
  EXPECT_EQ(int16->floatChannelData(), nullptr);
  EXPECT_NE(int16->int16ChannelData(), nullptr);
}

TEST(AVAudioPCMBuffer, AllocationFaultsFailTheNextAllocationsOnly) {
  const auto f = *AVAudioFormat::standard(48000, 2);
  // Two failures are armed, so the third make succeeds. The reset at the end keeps an unused
  // failure from reaching a later test.
  faults::failNextBufferAllocations(2);
  EXPECT_FALSE(AVAudioPCMBuffer::make(f, 10));
  EXPECT_FALSE(AVAudioPCMBuffer::make(f, 10));
  EXPECT_TRUE(AVAudioPCMBuffer::make(f, 10));
  faults::resetFaults();
}

TEST(AVAudioTime, HostTimesAreTicksOfTheInstalledClock) {
  simaudio::Server::Config c;
  c.clock = simaudio::ClockMode::manual;
  c.hostTicksPerSecond = 24'000'000;
  // The conversions below use the clock of the installed backend, so the scope must stay alive
  // until the last of them.
  ca::BackendScope scope(simaudio::Server::create(c));
  // 0.02 s at 24,000,000 ticks per second is 480,000 ticks.
  EXPECT_EQ(AVAudioTime::hostTimeForSeconds(0.02), 480'000u);
  EXPECT_DOUBLE_EQ(AVAudioTime::secondsForHostTime(24'000'000), 1.0);
  // Host times are unsigned, so a negative duration gives 0 instead of wrapping to a huge tick
  // count.
  EXPECT_EQ(AVAudioTime::hostTimeForSeconds(-1), 0u);
  const auto t = AVAudioTime::withHostTime(123);
  EXPECT_TRUE(t.isHostTimeValid());
  EXPECT_FALSE(t.isSampleTimeValid());
  const auto s = AVAudioTime::withSampleTime(1000, 44100);
  EXPECT_FALSE(s.isHostTimeValid());
  EXPECT_EQ(s.audioTimeStamp().mFlags, ca::kAudioTimeStampSampleTimeValid);
}
