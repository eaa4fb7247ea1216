/*
 * Sums a mixer's inputs, applies a volume that can ramp, and copies the result to an optional tap.
 * Volume changes from the node, the parameter tree or the scheduling block meet in one mailbox,
 * which render() polls once per cycle. Inputs and taps reach render() through the published plan,
 * so installing or removing a tap changes the core under the graph lock and then publishes a new
 * plan.
 */
#include <algorithm>
#include <cmath>

#include "avfaudio/faults.h"
#include "graph.h"

namespace av {

namespace detail {

void MixerCore::render(EngineState& e, const RenderPlan& plan, std::uint32_t n, const RenderTime& t, float* const* out,
                       std::uint32_t channels) {
  for (std::uint32_t c = 0; c < channels; ++c) std::fill_n(out[c], n, 0.0f);
  // A mixer that the plan does not list gives silence and feeds no tap, but its volume changes and
  // ramps still advance.
  const RenderPlan::Mixer* mine = plan.mixer(this);
  if (mine)
    for (const auto& link : mine->inputs) {
      // The one scratch area serves each input in turn: the link overwrites it, then mapChannels()
      // adds it to the output.
      link->render(e, plan, n, t, scratch.data());
      mapChannels(scratch.data(), link->channels(), out, channels, n, 0, true);
    }
  float value = 0;
  std::uint32_t ramp = 0;
  // Of several posts between two cycles only the last is seen. A new ramp starts from the current
  // gain, even in the middle of another ramp, so the level does not jump.
  if (volume.take(&seen, &value, &ramp)) {
    if (ramp == 0) {
      gain = value;
      rampTotal = 0;
    } else {
      rampFrom = gain;
      rampTo = value;
      rampTotal = ramp;
      rampDone = 0;
    }
  }
  if (rampTotal == 0 && gain == 1.0f) {
    // unity: nothing to do
  } else if (rampTotal == 0) {
    for (std::uint32_t c = 0; c < channels; ++c)
      for (std::uint32_t i = 0; i < n; ++i) out[c][i] *= gain;
  } else {
    // A linear ramp that reaches its target exactly on its last frame.
    for (std::uint32_t i = 0; i < n; ++i) {
      if (rampTotal != 0) {
        // Counting before use makes the first frame move already: a 4-frame ramp from 0 to 1 gives
        // 0.25, 0.5, 0.75 and 1. Clearing rampTotal then holds the target for the remaining
        // frames, while a longer ramp goes on in the next cycle.
        ++rampDone;
        gain = rampDone >= rampTotal ? rampTo
                                     : rampFrom + (rampTo - rampFrom) * static_cast<float>(rampDone) / static_cast<float>(rampTotal);
        if (rampDone >= rampTotal) rampTotal = 0;
      }
      for (std::uint32_t c = 0; c < channels; ++c) out[c][i] *= gain;
    }
  }
  if (mine && mine->tap && mine->tap->write(out, channels, n, t)) e.cycleWork = true;
  rendered += n;
}

void MixerCore::resetRender() {
  // An unfinished ramp is settled at its target, so rendering resumes at the requested volume and
  // not partway to it.
  if (rampTotal) gain = rampTo;
  rampTotal = 0;
  rendered = 0;
}

// The mixer's audio unit: one parameter group "output" with the parameter "volume" (unless a
// test took it away), and the parameter-scheduling block that ramps it.
class MixerUnit final : public AUAudioUnit {
 public:
  explicit MixerUnit(std::shared_ptr<MixerCore> core) : core_(std::move(core)) {
    if (!mixerHasOutputVolumeParameter()) return;
    auto volume = std::make_shared<AUParameterNode>();
    volume->identifier = "volume";
    // The parameter's callbacks hold the core weakly, so a tree kept by a caller does not keep the
    // mixer alive. Once the core is gone, reads give 0 and writes do nothing.
    std::weak_ptr<MixerCore> weak = core_;
    volume->parameter = std::make_shared<AUParameter>(
        "volume", MixerCore::kVolumeAddress,
        [weak] {
          auto c = weak.lock();
          return c ? c->volume.latest.load(std::memory_order_relaxed) : 0.0f;
        },
        [weak](float v) {
          if (auto c = weak.lock()) c->volume.post(v, 0);
        });
    auto group = std::make_shared<AUParameterNode>();
    group->identifier = "output";
    group->isGroup = true;
    group->children.push_back(volume);
    tree_ = std::make_shared<AUParameterTree>();
    tree_->children.push_back(group);
  }

  std::shared_ptr<AUParameterTree> parameterTree() const override { return tree_; }

  AUScheduleParameterBlock scheduleParameterBlock() const override {
    std::weak_ptr<MixerCore> weak = core_;
    const bool hasVolume = tree_ != nullptr;
    // The first argument is ignored: the change begins when render() next takes the mailbox. Other
    // addresses, and a mixer without the volume parameter, are silently skipped.
    return [weak, hasVolume](std::int64_t, std::uint32_t ramp, std::uint64_t address, float value) {
      auto c = weak.lock();
      if (c && hasVolume && address == MixerCore::kVolumeAddress) c->volume.post(value, ramp);
    };
  }

 private:
  std::shared_ptr<MixerCore> core_;
  std::shared_ptr<AUParameterTree> tree_;
};

}  // namespace detail

AVAudioMixerNode::AVAudioMixerNode() : AVAudioNode(std::make_shared<detail::MixerCore>()) {
  auto core = std::static_pointer_cast<detail::MixerCore>(core_);
  // Allocated here at full size so that render() need not allocate.
  core->scratch.allocate(detail::kMaxRenderChannels, detail::kMaxRenderFrames);
  unit_ = std::make_unique<detail::MixerUnit>(core);
}

std::shared_ptr<AVAudioMixerNode> AVAudioMixerNode::make() {
  std::shared_ptr<AVAudioMixerNode> node(new AVAudioMixerNode());
  node->core_->node = node.get();
  return node;
}

AUAudioUnit& AVAudioMixerNode::auAudioUnit() { return *unit_; }

float AVAudioMixerNode::outputVolume() const {
  return static_cast<detail::MixerCore&>(*core_).volume.latest.load(std::memory_order_relaxed);
}

// A ramp of 0 makes the volume jump and also ends any ramp in progress.
void AVAudioMixerNode::setOutputVolume(float volume) { static_cast<detail::MixerCore&>(*core_).volume.post(volume, 0); }

bool AVAudioMixerNode::installTap(std::uint32_t bus, std::uint32_t bufferSize, std::optional<AVAudioFormat> format,
                                  AVAudioNodeTapBlock block) {
  auto& core = static_cast<detail::MixerCore&>(*core_);
  detail::EngineState* e = core.engine.load(std::memory_order_acquire);
  // Only bus 0 exists, and without an engine there is neither a graph lock nor a plan to publish.
  if (bus != 0 || !e || !block) return false;
  auto tap = std::make_shared<detail::TapState>();
  tap->bufferSize = std::max<std::uint32_t>(bufferSize, 1);
  tap->block = std::move(block);
  {
    std::lock_guard lock(e->graph);
    if (core.tap) return false;
    // The caller's format wins if it has channels, then the mixer's output format, then 44100 Hz
    // stereo. Only its rate and channel count are used.
    std::optional<AVAudioFormat> f = format && format->channelCount() > 0 ? format : core.outputFormat;
    if (!f) f = AVAudioFormat::standard(44100, 2);
    tap->format = *AVAudioFormat::standard(f->sampleRate(), std::min(f->channelCount(), detail::kMaxRenderChannels));
    // Rounded up to a power of two because TapState::write() wraps its index with a mask; a need
    // of 12288 frames gives 16384.
    std::uint32_t capacity = 1;
    while (capacity < 4 * tap->bufferSize + 2 * detail::kMaxRenderFrames) capacity <<= 1;
    tap->capacity = capacity;
    tap->samples.assign(static_cast<std::size_t>(capacity) * tap->format.channelCount(), 0.0f);
    tap->hostNs.assign(capacity, 0);
    tap->sampleTime.assign(capacity, 0);
    {
      // On the callback thread's list before the IO thread can write to it.
      std::lock_guard taps(e->tapsMutex);
      e->taps.push_back(tap);
    }
    core.tap = tap;
    e->publishPlanLocked();
  }
  return true;
}

void AVAudioMixerNode::removeTap(std::uint32_t bus) {
  auto& core = static_cast<detail::MixerCore&>(*core_);
  detail::EngineState* e = core.engine.load(std::memory_order_acquire);
  if (bus != 0 || !e) return;
  std::shared_ptr<detail::TapState> tap;
  {
    std::lock_guard lock(e->graph);
    // Removal runs in the reverse order of installing: first out of the plan, then off the
    // callback list, and last a wait for a delivery in progress.
    tap = std::move(core.tap);
    core.tap.reset();
    if (tap) e->publishPlanLocked();
  }
  if (!tap) return;
  {
    std::lock_guard lock(e->tapsMutex);
    e->taps.erase(std::remove(e->taps.begin(), e->taps.end(), tap), e->taps.end());
  }
  std::unique_lock lock(tap->mutex);
  tap->removed = true;
  // Waits until no other thread is running the tap's block. The delivering thread itself is let
  // through, since a block that removes its own tap would otherwise wait for itself forever.
  tap->idle.wait(lock, [&] { return !tap->delivering || tap->deliverer == std::this_thread::get_id(); });
}

}  // namespace av
