/*
 * Feeds one input of a mixer from a source node, converting the sample rate when source and target
 * differ. render() works out where in the cycle a player begins, then pull() either passes the
 * request straight to pullSource() or fills it from a FIFO of converted frames. That FIFO, the
 * converter's state and sourceFrames_ carry over between cycles, so they must be reset together
 * whenever the source starts afresh.
 */
#include <algorithm>
#include <cmath>
#include <cstring>

#include "graph.h"

namespace av::detail {

namespace {
// Frames pulled from the source per conversion step: small, so a converted input reads little
// ahead of what is being played (a player's start lands within its cycle).
constexpr std::uint32_t kBlockFrames = 64;
}  // namespace

InputLink::InputLink(std::shared_ptr<NodeCore> source, const NodeCore* target, const AVAudioFormat& format, double targetRate)
    : source_(std::move(source)),
      target_(target),
      format_(format),
      channels_(std::min(format.channelCount(), kMaxRenderChannels)),
      sourceRate_(format.sampleRate()),
      targetRate_(targetRate > 0 ? targetRate : format.sampleRate()) {
  if (sourceRate_ != targetRate_) {
    // The low-quality recipe keeps the converter's look-ahead to a few dozen frames.
    resampler_ = audiodsp::StreamResampler::create(sourceRate_, targetRate_, channels_, audiodsp::ResamplerQuality::low);
    block_.allocate(channels_, kBlockFrames);
    interleaved_.assign(static_cast<std::size_t>(kBlockFrames) * channels_, 0.0f);
    // Room for the largest request plus one converted block with 64 frames to spare. From 44100 to
    // 48000 Hz, 64 frames become ceil(69.66) = 70, so perBlock is 134.
    const auto perBlock = static_cast<std::size_t>(std::ceil(kBlockFrames * targetRate_ / sourceRate_)) + 64;
    fifo_.assign((kMaxRenderFrames + perBlock) * channels_, 0.0f);
  }
}

void InputLink::reset() {
  if (resampler_) resampler_->reset();
  fifoStart_ = fifoEnd_ = 0;
  sourceFrames_ = 0;
}

void InputLink::render(EngineState& engine, const RenderPlan& plan, std::uint32_t n, const RenderTime& t, float* const* out) {
  if (source_->kind != NodeCore::Kind::player) {
    pull(engine, plan, n, t, out, 0);
    return;
  }
  auto& p = static_cast<PlayerCore&>(*source_);
  // Must come before started is read: a stop() since the last cycle clears that flag here.
  p.sync(engine);
  if (p.started) {
    pull(engine, plan, n, t, out, 0);
    return;
  }
  // The whole cycle is silenced first because pull() writes only from the start offset onwards,
  // and the player may not start in this cycle at all.
  for (std::uint32_t c = 0; c < channels_; ++c) std::fill_n(out[c], n, 0.0f);
  if (!p.playRequested()) return;
  // Where in this cycle the player starts: the frame presented at its start time.
  const std::uint64_t startNs = p.startHostNs.load(std::memory_order_relaxed);
  std::int64_t offset = 0;
  // Zero means start at once, at offset 0. Otherwise a start 2 ms after the cycle's host time at
  // 48000 Hz gives offset 96.
  if (startNs != 0) {
    const double deltaNs = static_cast<double>(startNs) - static_cast<double>(t.hostNs);
    offset = std::llround(deltaNs * t.rate / 1e9);
  }
  // The start lies beyond this cycle; started stays false, so the next cycle works it out again.
  if (offset >= static_cast<std::int64_t>(n)) return;
  std::int64_t skip = 0;  // a late start keeps the timeline: the late frames are skipped
  if (offset < 0) {
    // The offset counts target frames but the player's position counts source frames. Being 480
    // frames late at 48000 Hz skips 441 frames of a 44100 Hz source.
    skip = std::llround(static_cast<double>(-offset) * sourceRate_ / targetRate_);
    offset = 0;
  }
  p.started = true;
  p.position = skip;
  reset();
  pull(engine, plan, n - static_cast<std::uint32_t>(offset), t, out, static_cast<std::uint32_t>(offset));
}

void InputLink::pullSource(EngineState& engine, const RenderPlan& plan, std::uint32_t k, const RenderTime& t, float* const* out,
                           std::uint32_t offset) {
  if (source_->kind == NodeCore::Kind::player) {
    static_cast<PlayerCore&>(*source_).produce(engine, k, out, channels_, offset);
  } else if (source_->kind == NodeCore::Kind::mixer) {
    std::array<float*, kMaxRenderChannels> shifted{};
    for (std::uint32_t c = 0; c < channels_; ++c) shifted[c] = out[c] + offset;
    // A mixer source runs on its own timeline, counted in frames pulled through this link at the
    // source rate.
    const RenderTime st{sourceFrames_, t.hostNs, sourceRate_};
    static_cast<MixerCore&>(*source_).render(engine, plan, k, st, shifted.data(), channels_);
  }
  sourceFrames_ += k;
}

void InputLink::pull(EngineState& engine, const RenderPlan& plan, std::uint32_t k, const RenderTime& t, float* const* out,
                     std::uint32_t offset) {
  if (!resampler_) {
    pullSource(engine, plan, k, t, out, offset);
    return;
  }
  const std::size_t capacity = fifo_.size() / channels_;
  while (fifoEnd_ - fifoStart_ < k) {
    // Unread frames move to the front so the converter has the longest contiguous space to write
    // into.
    if (fifoStart_ > 0) {
      std::memmove(fifo_.data(), fifo_.data() + fifoStart_ * channels_, (fifoEnd_ - fifoStart_) * channels_ * sizeof(float));
      fifoEnd_ -= fifoStart_;
      fifoStart_ = 0;
    }
    pullSource(engine, plan, kBlockFrames, t, block_.data(), 0);
    for (std::uint32_t i = 0; i < kBlockFrames; ++i)
      for (std::uint32_t c = 0; c < channels_; ++c) interleaved_[i * channels_ + c] = block_.channel(c)[i];
    std::size_t offered = 0;
    // The converter may take only part of the block, so the rest is offered again until it is used
    // up, the FIFO is full or nothing moves.
    while (offered < kBlockFrames && fifoEnd_ < capacity) {
      std::size_t consumed = 0;
      const std::size_t made = resampler_->process(interleaved_.data() + offered * channels_, kBlockFrames - offered, &consumed,
                                                   fifo_.data() + fifoEnd_ * channels_, capacity - fifoEnd_);
      fifoEnd_ += made;
      offered += consumed;
      if (consumed == 0 && made == 0) break;
    }
    if (offered == 0) {  // the converter failed: silence rather than a spin
      for (std::uint32_t c = 0; c < channels_; ++c) std::fill_n(out[c] + offset, k, 0.0f);
      fifoStart_ = fifoEnd_ = 0;
      return;
    }
  }
  for (std::uint32_t i = 0; i < k; ++i)
    for (std::uint32_t c = 0; c < channels_; ++c) out[c][offset + i] = fifo_[(fifoStart_ + i) * channels_ + c];
  // Frames beyond k stay queued and are played first in the next cycle.
  fifoStart_ += k;
}

}  // namespace av::detail
