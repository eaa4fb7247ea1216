// The pure rules of playback: the stem mixer's gains, ramp and mixdown, the lead, ramp lengths,
// the master clamp, the tap size and the output volume parameter lookup.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "Audio/LiveStemMixer.h"
#include "Audio/MacStemPlaybackGraph.h"
#include "playback_fixture.h"

namespace marlo::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::FloatEq;
using ::testing::Pointwise;

// Stem s, frame i: left = (i + 1) x 10^s / 1000, right = its negative (distinct per stem).
LiveNativeStemChunk stems(std::uint32_t frames, std::uint32_t channels = 2, std::uint32_t offset = 0) {
  // Each stem's plane is storage frames long and the planes follow one another, so the float for
  // stem s, frame i, channel c lies at (s * storage + i) * channels + c. With 4 visible frames, an
  // offset of 3 and 2 channels, a plane has 7 frames, and the left sample of stem 1, frame 3 is at
  // (7 + 3) * 2 = 20.
  const std::uint32_t storage = frames + offset;
  auto samples = std::make_shared<std::vector<float>>(std::size_t{storage} * kLiveNativeStemCount * channels, 0.0f);
  // Frames are counted from the start of the storage, offset frames included: with an offset of 3
  // the first visible left sample of stem 0 is 0.004, not 0.001. A mixer that ignored the offset
  // would thus give other sums.
  for (std::uint32_t s = 0; s < kLiveNativeStemCount; ++s)
    for (std::uint32_t i = 0; i < storage; ++i)
      for (std::uint32_t c = 0; c < channels; ++c)
        (*samples)[(std::size_t{s} * storage + i) * channels + c] =
            (c == 0 ? 1.0f : -1.0f) * static_cast<float>(i + 1) * std::pow(10.0f, static_cast<float>(s)) / 1000.0f;
  return LiveNativeStemChunk{1, 0, frames, 48000, channels, std::move(samples), storage, offset};
}

// A short list is padded at its end with 1.0 and a long one is cut after the fifth gain, so an
// empty list leaves all stems at unity.
TEST(LiveStemMixer, NormalizedTakesFiveGainsFillingMissingOnesWithUnity) {
  const std::vector<float> two{0.5f, 0.25f};
  const std::vector<float> seven{0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f};
  EXPECT_THAT(LiveStemMixer::normalized(two), ElementsAre(0.5f, 0.25f, 1.0f, 1.0f, 1.0f));
  EXPECT_THAT(LiveStemMixer::normalized(seven), ElementsAre(0.1f, 0.2f, 0.3f, 0.4f, 0.5f));
  EXPECT_THAT(LiveStemMixer::normalized({}), ElementsAre(1.0f, 1.0f, 1.0f, 1.0f, 1.0f));
}

TEST(LiveStemMixer, AFiveFrameRampFromOneToZeroMixesPointEightDownToZeroThenHolds) {
  LiveStemMixer mixer;
  mixer.targetGains = {0, 0, 0, 0, 0};
  // The target is set directly, not through setGains, so the current gains still start at one.
  // Each frame takes its step before it is mixed: the first output is 1 - 1/5 = 0.8 and the fifth
  // is 0.
  mixer.rampFramesRemaining = 5;
  // Only the vocals plane carries 1.0, so each output frame is the vocals gain of that frame.
  auto chunk = stems(7);
  // The new buffer keeps the old size, so the chunk's frames still lie inside its storage. The
  // vocals plane comes first, which makes 2 * i and 2 * i + 1 the left and right samples of its
  // frame i.
  auto samples = std::make_shared<std::vector<float>>(chunk.samples->size(), 0.0f);
  for (std::uint32_t i = 0; i < 7; ++i) (*samples)[2 * i] = (*samples)[2 * i + 1] = 1.0f;
  chunk.samples = samples;
  const LiveStemMixer::Stereo out = mixer.mix(chunk);
  EXPECT_THAT(out.left, Pointwise(FloatEq(), std::vector<float>{0.8f, 0.6f, 0.4f, 0.2f, 0.0f, 0.0f, 0.0f}));
  EXPECT_EQ(out.left, out.right);
  EXPECT_EQ(mixer.rampFramesRemaining, 0);
  // These are exact comparisons: the ramp must end on the target itself, not on a remainder left
  // by repeated subtraction.
  EXPECT_THAT(mixer.currentGains, ElementsAre(0, 0, 0, 0, 0));
}

TEST(LiveStemMixer, ARampContinuesAcrossChunksAndLandsExactlyOnTarget) {
  LiveStemMixer whole;
  whole.targetGains = {0.3f, 0.0f, 2.0f, 1.0f, 0.5f};
  whole.rampFramesRemaining = 220;
  // The copy is taken before the first mix, because mixing moves the current gains and uses up
  // ramp frames.
  LiveStemMixer split = whole;
  const auto chunk = stems(300);
  const auto expected = whole.mix(chunk);
  // The same frames in three chunks (slices on the same storage) give the same samples.
  std::vector<float> left, right;
  // The slices cover frames 0-99, 100-249 and 250-299 without a gap. The 220-frame ramp is under
  // way at the first cut, ends 120 frames into the second slice, and the third is mixed at the
  // target gains alone.
  for (auto [from, n] : {std::pair{0u, 100u}, {100u, 150u}, {250u, 50u}}) {
    const auto part = split.mix(*chunk.slice(from, n));
    left.insert(left.end(), part.left.begin(), part.left.end());
    right.insert(right.end(), part.right.begin(), part.right.end());
  }
  // Compared bit for bit, not with a tolerance: where a chunk is cut must not change the
  // arithmetic of the ramp.
  EXPECT_EQ(left, expected.left);
  EXPECT_EQ(right, expected.right);
  EXPECT_EQ(split.currentGains, split.targetGains);
}

TEST(LiveStemMixer, MixAddsEveryStemTimesItsGainPerChannel) {
  LiveStemMixer mixer;
  // setGains takes effect at once, without a ramp, so one set of gains holds for all four frames.
  // The first visible frame is the fourth in storage, with left samples 0.004, 0.04, 0.4, 4 and
  // 40, which gives 0.004 + 0.02 + 0 + 8 + 10 = 18.024.
  mixer.setGains({1.0f, 0.5f, 0.0f, 2.0f, 0.25f});
  const auto chunk = stems(4, 2, 3);  // visible frames start 3 frames into each plane
  const auto out = mixer.mix(chunk);
  std::vector<float> want;
  for (std::uint32_t i = 0; i < 4; ++i) {
    float sum = 0.0f;
    for (std::uint32_t s = 0; s < kLiveNativeStemCount; ++s) sum += mixer.currentGains[s] * chunk.sample(s, i, 0);
    want.push_back(sum);
  }
  EXPECT_THAT(out.left, Pointwise(FloatEq(), want));
  for (float& w : want) w = -w;
  EXPECT_THAT(out.right, Pointwise(FloatEq(), want));
}

TEST(LiveStemMixer, OnlyStereoChunksAreMixedAndOthersLeaveTheRampAlone) {
  // Mono and three-channel chunks give silence as long as the chunk. The mixer must equal its
  // earlier copy, so the pending ramp loses none of its 10 frames to audio that was not mixed.
  for (std::uint32_t channels : {1u, 3u}) {
    LiveStemMixer mixer;
    mixer.targetGains = {0, 0, 0, 0, 0};
    mixer.rampFramesRemaining = 10;
    const LiveStemMixer before = mixer;
    const auto out = mixer.mix(stems(8, channels));
    EXPECT_THAT(out.left, ElementsAreArray(std::vector<float>(8, 0.0f))) << channels;
    EXPECT_THAT(out.right, ElementsAreArray(std::vector<float>(8, 0.0f))) << channels;
    EXPECT_EQ(mixer, before) << channels;
  }
  LiveStemMixer mixer;
  const auto empty = mixer.mix(stems(0));
  EXPECT_TRUE(empty.left.empty());
  EXPECT_TRUE(empty.right.empty());
}

TEST(LiveStemMixer, FitsRefusesChunksWhoseFramesLieOutsideTheirStorage) {
  auto chunk = stems(10);
  EXPECT_TRUE(LiveStemMixer::fits(chunk));
  auto late = chunk;
  // Offset 1 plus 10 visible frames needs 11 frames, while each plane stores 10.
  late.frameOffset = 1;  // visible frames run one past the plane
  EXPECT_FALSE(LiveStemMixer::fits(late));
  auto short_ = chunk;
  // Ten frames of five stereo stems need 100 floats; this buffer has 99.
  short_.samples = std::make_shared<std::vector<float>>(chunk.samples->size() - 1);
  EXPECT_FALSE(LiveStemMixer::fits(short_));
  auto none = chunk;
  // This drops only the copy's reference to the samples; chunk keeps its own.
  none.samples.reset();
  EXPECT_FALSE(LiveStemMixer::fits(none));
}

TEST(PlaybackRules, RequiredLeadFramesIsTheTargetDelayAtTheOutputRateRoundedUp) {
  struct Case {
    std::uint64_t delay;
    std::uint32_t out, in;
    std::uint64_t want;
  };
  // The result is delay * out / in, rounded up: 1 * 48000 / 44100 is about 1.09 and gives 2. A
  // zero rate on either side counts as 1, so 22050 * 1 / 44100 = 0.5 gives 1, and 100 * 48000 / 1
  // gives 4,800,000. The last case needs a 64-bit product.
  for (const Case& c : {Case{22050, 48000, 44100, 24000}, Case{22050, 0, 44100, 1}, Case{4410, 44100, 44100, 4410},
                        Case{1, 48000, 44100, 2}, Case{0, 48000, 44100, 0}, Case{100, 48000, 0, 4'800'000},
                        Case{std::numeric_limits<std::uint32_t>::max(), std::numeric_limits<std::uint32_t>::max(), 1,
                             std::uint64_t{std::numeric_limits<std::uint32_t>::max()} * std::numeric_limits<std::uint32_t>::max()}})
    EXPECT_EQ(MacStemPlaybackGraph::requiredLeadFrames(c.delay, c.out, c.in), c.want)
        << c.delay << " x " << c.out << " / " << c.in;
}

TEST(PlaybackRules, StemRampsTruncateWhileMasterRampsRoundHalfAwayFromZero) {
  struct Case {
    double rate, ms;
    std::int64_t stem;
    std::uint32_t master;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // At 44100 Hz, 5 ms is 220.5 frames: 220 for the stems and 221 for the master. Minus 5 ms
  // truncates toward zero to -220 for the stems, while the master stops at 0. NaN and infinity
  // give 0 for both, and 1e12 ms saturates only the master's 32-bit count.
  for (const Case& c : {Case{44100, 5, 220, 221}, Case{44100, 0, 0, 0}, Case{48000, 20, 960, 960}, Case{44100, 20, 882, 882},
                        Case{44100, -5, -220, 0}, Case{44100, nan, 0, 0}, Case{44100, inf, 0, 0},
                        Case{48000, 1e12, 48'000'000'000'000, std::numeric_limits<std::uint32_t>::max()}})
    EXPECT_THAT(std::pair(MacStemPlaybackGraph::stemRampFrames(c.rate, c.ms), MacStemPlaybackGraph::masterRampFrames(c.rate, c.ms)),
                std::pair(c.stem, c.master))
        << c.rate << " Hz, " << c.ms << " ms";
}

TEST(PlaybackRules, MasterGainIsClampedToZeroThroughOne) {
  // NaN becomes 0, which is silence, while infinity is clamped to 1 like any other gain that is
  // too large.
  const std::vector<float> in{1.7f, -1.0f, 0.5f, 0.0f, 1.0f, std::numeric_limits<float>::quiet_NaN(),
                              std::numeric_limits<float>::infinity()};
  std::vector<float> out;
  for (float g : in) out.push_back(MacStemPlaybackGraph::clampedMasterGain(g));
  EXPECT_THAT(out, ElementsAre(1.0f, 0.0f, 0.5f, 0.0f, 1.0f, 0.0f, 1.0f));
}

TEST(PlaybackRules, TheTapTakesAHundredthOfTheDeviceRateAndAtLeastOneFrame) {
  std::vector<std::uint32_t> out;
  // The division drops the remainder, so 199 / 100 gives 1; 50 / 100 and 0 / 100 give 0 and are
  // raised to 1.
  for (std::uint32_t rate : {48000u, 44100u, 50u, 100u, 199u, 0u}) out.push_back(MacStemPlaybackGraph::tapBufferFrames(rate));
  EXPECT_THAT(out, ElementsAre(480u, 441u, 1u, 1u, 1u, 1u));
}

// A unit with a hand-made parameter tree.
class TreeUnit final : public av::AUAudioUnit {
 public:
  // A null tree is kept and handed back as it is, which lets a test describe a unit without
  // parameters.
  explicit TreeUnit(std::shared_ptr<av::AUParameterTree> tree) : tree_(std::move(tree)) {}
  std::shared_ptr<av::AUParameterTree> parameterTree() const override { return tree_; }

 private:
  std::shared_ptr<av::AUParameterTree> tree_;
};

std::shared_ptr<av::AUParameterNode> parameter(std::string id, std::uint64_t address) {
  auto node = std::make_shared<av::AUParameterNode>();
  node->identifier = id;
  // The lookup is checked by address alone, so the getter returns a constant and the setter does
  // nothing.
  node->parameter = std::make_shared<av::AUParameter>(id, address, [] { return 0.0f; }, [](float) {});
  return node;
}
std::shared_ptr<av::AUParameterNode> group(std::string id, std::vector<std::shared_ptr<av::AUParameterNode>> children) {
  auto node = std::make_shared<av::AUParameterNode>();
  node->identifier = std::move(id);
  node->isGroup = true;
  node->children = std::move(children);
  return node;
}

TEST(PlaybackRules, TheOutputVolumeIsTheFirstVolumeParameterOfTheFirstOutputGroup) {
  auto tree = [](std::vector<std::shared_ptr<av::AUParameterNode>> top) {
    auto t = std::make_shared<av::AUParameterTree>();
    t->children = std::move(top);
    return t;
  };
  // Gives the address of the parameter that was found, or nothing. The trees below give each
  // parameter its own address, so the number tells which one was picked.
  auto address = [](std::shared_ptr<av::AUParameterTree> t) -> std::optional<std::uint64_t> {
    const auto p = MacStemPlaybackGraph::outputVolumeParameter(TreeUnit(std::move(t)));
    return p ? std::optional(p->address()) : std::nullopt;
  };
  EXPECT_EQ(address(nullptr), std::nullopt);
  EXPECT_EQ(address(tree({})), std::nullopt);
  EXPECT_EQ(address(tree({parameter("output", 1)})), std::nullopt);  // a parameter named output, no group
  EXPECT_EQ(address(tree({group("input", {parameter("volume", 2)})})), std::nullopt);
  // A group named volume does not count as the volume parameter, just as a parameter named output
  // does not count as the output group.
  EXPECT_EQ(address(tree({group("output", {group("volume", {}), parameter("pan", 3)})})), std::nullopt);
  // The input group's volume (2) is passed over, pan (3) is skipped inside the output group, and 4
  // wins over the 5 of the second output group.
  EXPECT_EQ(address(tree({group("input", {parameter("volume", 2)}), group("output", {parameter("pan", 3), parameter("volume", 4)}),
                          group("output", {parameter("volume", 5)})})),
            4u);
  // A whole group named output that lacks volume hides a later one: the first group decides.
  EXPECT_EQ(address(tree({group("output", {parameter("pan", 3)}), group("output", {parameter("volume", 5)})})), std::nullopt);
}

}  // namespace
}  // namespace marlo::testing
