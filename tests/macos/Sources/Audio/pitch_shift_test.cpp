/*
 * Checks the two pitch-shift providers that other tests and the app rely on. The shipped one
 * reports itself unavailable and yields no processor, so callers must handle a null result. The
 * fake one hands out processors that copy input to output, and shares a record through which a
 * test arms failures and later reads the calls made.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "Audio/LivePitchShift.h"
#include "Fakes/FakeLivePitchShift.h"

namespace marlo {
namespace {

using ::testing::ElementsAre;

TEST(LivePitchShiftTest, TheShippedFactoryIsUnavailableMadeOnceAndMakesNoProcessor) {
  const auto& active = LivePitchShiftProviders::active();
  ASSERT_NE(active, nullptr);
  // The same pointer twice: the factory is created once and shared.
  EXPECT_EQ(active.get(), LivePitchShiftProviders::active().get());
  EXPECT_FALSE(active->isAvailable());
  EXPECT_EQ(active->makeProcessor(48000.0), nullptr);
  EXPECT_NE(dynamic_cast<const UnavailableLivePitchShiftProviderFactory*>(active.get()), nullptr);
}

TEST(LivePitchShiftTest, FakeProviderPassesAudioThroughRecordsCallsAndFailsOnRequest) {
  const auto factory = std::make_shared<const fakes::FakeLivePitchShiftProviderFactory>();
  ASSERT_TRUE(factory->isAvailable());
  auto processor = factory->makeProcessor(48000.0);
  ASSERT_NE(processor, nullptr);
  EXPECT_EQ(processor->latencyFrames(), 480u);
  EXPECT_EQ(processor->providerName(), "Fake Pitch Shift");

  EXPECT_EQ(processor->setSemitones(3), std::nullopt);
  const std::vector<float> left{0.1f, 0.2f}, right{-0.1f, -0.2f};
  std::vector<float> outLeft(2), outRight(2);
  EXPECT_EQ(processor->process(left, right, outLeft, outRight), std::nullopt);
  EXPECT_EQ(outLeft, left);
  EXPECT_EQ(outRight, right);
  processor->reset();

  // Armed on the factory's record yet felt by a processor made earlier, so both use one record.
  factory->record()->failNextSetSemitones(LiveError::message("refused"));
  const auto refused = processor->setSemitones(-2);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->description(), "refused");
  factory->record()->failNextProcess(LiveError::message("broken"));
  EXPECT_TRUE(processor->process(left, right, outLeft, outRight));
  EXPECT_EQ(processor->process(left, right, outLeft, outRight), std::nullopt);  // failures are one-shot

  const auto calls = factory->record()->calls();
  EXPECT_THAT(calls.madeForRates, ElementsAre(48000.0));
  // The refused shift of -2 is recorded too.
  EXPECT_THAT(calls.semitones, ElementsAre(3, -2));
  EXPECT_EQ(calls.resets, 1);
  // The failed call counts as well: 3 calls of 2 frames make 6 frames.
  EXPECT_EQ(calls.processedBuffers, 3);
  EXPECT_EQ(calls.processedFrames, 6u);

  const fakes::FakeLivePitchShiftProviderFactory unavailable({.available = false});
  EXPECT_EQ(unavailable.makeProcessor(44100.0), nullptr);
}

}  // namespace
}  // namespace marlo
