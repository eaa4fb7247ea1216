// An audio engine graph on top of the HAL (coreaudio/hardware.h): player nodes feed mixer nodes
// that feed the output node, which plays to one output device through an IO procedure.
//
// Rendering: once started, the engine renders one device buffer per IO cycle, pulling the output
// node's input, which pulls its inputs, and so on, converting sample rates (libsoxr) and channel
// counts along connections whose formats differ. It renders whether or not anything is scheduled,
// so mixer taps see a steady flow of (possibly silent) buffers: a render heartbeat.
//
// Timing: a player's sample time 0 is the frame at which it starts playing; buffers scheduled at a
// sample time play at that offset, exactly. play(at:) with a host time starts the player at the
// device frame presented at that host time (the device timeline of simaudio/server.h); a start
// time already past when the engine sees it starts at once with the late part skipped, keeping
// later frames on their sample times.
//
// Threads: graph changes (attach, connect, start, stop, taps) may come from any thread but are
// serialized by the engine. Neither they nor format reads, scheduling or play/stop of players
// ever block the IO thread or cost it a cycle: the IO thread takes no lock and renders from a
// plan that each graph change publishes whole. Completion handlers and tap blocks run on the
// engine's own callback thread, never on the IO thread, in the order their buffers finished.
//
// Time: an engine runs on a dispatch::TimeSource (real time by default). Made on a
// VirtualTimeDriver, its configuration queue runs there and its callback thread is a participant
// of the driver, so advance() waits until completions and tap blocks of a cycle have run.
//
// Configuration changes: when the output device's rate, buffer size, stream configuration or
// alive state changes, or (for an engine that follows the default device) the default output
// device changes, a running engine stops itself and posts kAVAudioEngineConfigurationChange to
// foundation::NotificationCenter::defaultCenter(), object = the engine, on the posting thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "avfaudio/audio_time.h"
#include "avfaudio/error.h"
#include "avfaudio/format.h"
#include "avfaudio/pcm_buffer.h"
#include "coreaudio/types.h"
#include "dispatch/time_source.h"

namespace av {

inline constexpr const char* kAVAudioEngineConfigurationChange = "AVAudioEngineConfigurationChangeNotification";

class AVAudioEngine;

// --- audio units and their parameters ---

class AUParameter {
 public:
  AUParameter(std::string identifier, std::uint64_t address, std::function<float()> get, std::function<void(float)> set)
      : identifier_(std::move(identifier)), address_(address), get_(std::move(get)), set_(std::move(set)) {}
  const std::string& identifier() const { return identifier_; }
  std::uint64_t address() const { return address_; }
  float value() const { return get_(); }
  // Applies at once (no ramp).
  void setValue(float v) { set_(v); }

 private:
  std::string identifier_;
  std::uint64_t address_;
  std::function<float()> get_;
  std::function<void(float)> set_;
};

struct AUParameterNode {
  std::string identifier;
  bool isGroup = false;
  std::vector<std::shared_ptr<AUParameterNode>> children;  // groups
  std::shared_ptr<AUParameter> parameter;                  // parameters
};

struct AUParameterTree {
  std::vector<std::shared_ptr<AUParameterNode>> children;
};

// The event time meaning "now"; the only event time this layer honours (others act as it).
inline constexpr std::int64_t AUEventSampleTimeImmediate = static_cast<std::int64_t>(0xffffffff00000000ull);
// Moves the parameter at `address` linearly from its current value to `value` over
// `rampDurationSampleFrames` frames of the unit's output (0: at once). Callable from any thread.
using AUScheduleParameterBlock = std::function<void(std::int64_t eventSampleTime, std::uint32_t rampDurationSampleFrames,
                                                    std::uint64_t parameterAddress, float value)>;

inline constexpr ca::OSStatus kAudioUnitErr_InvalidProperty = -10879;

class AUAudioUnit {
 public:
  virtual ~AUAudioUnit() = default;
  // Null when the unit has no parameters.
  virtual std::shared_ptr<AUParameterTree> parameterTree() const { return nullptr; }
  virtual AUScheduleParameterBlock scheduleParameterBlock() const {
    return [](std::int64_t, std::uint32_t, std::uint64_t, float) {};
  }
  // Output units only: binds the unit to a device (instead of following the default output).
  virtual bool setDeviceID(ca::AudioObjectID, Error* error) { return fail(error, Error::osStatus(kAudioUnitErr_InvalidProperty)); }
  virtual ca::AudioObjectID deviceID() const { return 0; }
};

// --- nodes ---

namespace detail {
struct NodeCore;
struct EngineState;
}  // namespace detail

class AVAudioNode : public std::enable_shared_from_this<AVAudioNode> {
 public:
  virtual ~AVAudioNode();
  AVAudioNode(const AVAudioNode&) = delete;
  AVAudioNode& operator=(const AVAudioNode&) = delete;

  // The formats of the connections on this node's buses; none when not connected.
  std::optional<AVAudioFormat> outputFormat(std::uint32_t bus) const;
  virtual std::optional<AVAudioFormat> inputFormat(std::uint32_t bus) const;
  virtual AUAudioUnit& auAudioUnit() = 0;
  // The engine the node is attached to, or null.
  AVAudioEngine* engine() const;
  // Seconds from when this node renders a frame until the device outputs it, for a node on a
  // running engine's output path: (the device's 'ltnc' + 'saft' + buffer frames) ÷ its rate,
  // read when the engine started. 0 otherwise. Lock-free; callable from any thread.
  double outputPresentationLatency() const;

  detail::NodeCore& core() const { return *core_; }

 protected:
  explicit AVAudioNode(std::shared_ptr<detail::NodeCore> core);
  std::shared_ptr<detail::NodeCore> core_;
};

enum class AVAudioPlayerNodeBufferOptions : std::uint32_t { none = 0, loops = 1 };
enum class AVAudioPlayerNodeCompletionCallbackType { dataConsumed = 0, dataRendered = 1, dataPlayedBack = 2 };
using AVAudioPlayerNodeCompletionHandler = std::function<void(AVAudioPlayerNodeCompletionCallbackType)>;

class AVAudioPlayerNode final : public AVAudioNode {
 public:
  static std::shared_ptr<AVAudioPlayerNode> make();

  // Queues a buffer at a sample time (at the time's rate, converted to the player's) or, without
  // a time, right after the previously scheduled buffer (or at 0). The buffer must be 32-bit
  // float in the rate and channel count of the player's output connection; false otherwise. A
  // looping buffer plays until the player stops and never completes. The completion runs once
  // the buffer has been played back, on the engine's callback thread; stop() drops pending
  // buffers and their completions.
  bool scheduleBuffer(std::shared_ptr<AVAudioPCMBuffer> buffer, std::optional<AVAudioTime> when,
                      AVAudioPlayerNodeBufferOptions options, AVAudioPlayerNodeCompletionCallbackType callbackType,
                      AVAudioPlayerNodeCompletionHandler completion);
  bool scheduleBuffer(std::shared_ptr<AVAudioPCMBuffer> buffer, AVAudioPlayerNodeCompletionHandler completion = {}) {
    return scheduleBuffer(std::move(buffer), std::nullopt, AVAudioPlayerNodeBufferOptions::none,
                          AVAudioPlayerNodeCompletionCallbackType::dataPlayedBack, std::move(completion));
  }
  // Starts playing at the next render, or at a host time (ticks).
  void play();
  void play(const AVAudioTime& when);
  // Stops at once, drops every pending buffer without running its completion, and resets the
  // player's sample time to 0 for the next play.
  void stop();
  bool isPlaying() const;

  AUAudioUnit& auAudioUnit() override { return unit_; }

 private:
  AVAudioPlayerNode();
  AUAudioUnit unit_;
};

using AVAudioNodeTapBlock = std::function<void(const std::shared_ptr<AVAudioPCMBuffer>& buffer, const AVAudioTime& when)>;

class AVAudioMixerNode final : public AVAudioNode {
 public:
  static std::shared_ptr<AVAudioMixerNode> make();

  // The gain applied to the mixed output (at once).
  float outputVolume() const;
  void setOutputVolume(float volume);

  // Delivers the mixer's rendered output in buffers of exactly `bufferSize` frames (at least 1)
  // in the mixer's output format, each stamped with its first frame's host and sample time, on
  // the engine's callback thread. One tap per bus (bus 0 only); false when one is installed.
  bool installTap(std::uint32_t bus, std::uint32_t bufferSize, std::optional<AVAudioFormat> format, AVAudioNodeTapBlock block);
  // Returns after a call of the tap block in flight on another thread has returned.
  void removeTap(std::uint32_t bus);

  AUAudioUnit& auAudioUnit() override;

 private:
  AVAudioMixerNode();
  std::unique_ptr<AUAudioUnit> unit_;
};

class AVAudioOutputNode final : public AVAudioNode {
 public:
  // Bus 0: the device's hardware format (its rate and output channel count, 0 when it has no
  // output stream), whatever is connected.
  std::optional<AVAudioFormat> inputFormat(std::uint32_t bus) const override;
  AUAudioUnit& auAudioUnit() override;

 private:
  friend class AVAudioEngine;
  AVAudioOutputNode();
  std::unique_ptr<AUAudioUnit> unit_;
};

// --- the engine ---

class AVAudioEngine {
 public:
  // `time` must outlive the engine.
  explicit AVAudioEngine(dispatch::TimeSource& time = dispatch::systemTime());
  // Stops the engine.
  ~AVAudioEngine();
  AVAudioEngine(const AVAudioEngine&) = delete;
  AVAudioEngine& operator=(const AVAudioEngine&) = delete;

  void attach(const std::shared_ptr<AVAudioNode>& node);
  void detach(const std::shared_ptr<AVAudioNode>& node);
  // Connects `from`'s output bus 0 to the next free input bus of `to` (a mixer takes any number
  // of inputs, the output node one), replacing `from`'s previous output connection. Both must be
  // attached; false otherwise. A missing format means `from`'s output format, else the standard
  // format at 44.1 kHz, stereo.
  bool connect(const std::shared_ptr<AVAudioNode>& from, const std::shared_ptr<AVAudioNode>& to,
               std::optional<AVAudioFormat> format);
  void disconnectNodeOutput(const std::shared_ptr<AVAudioNode>& node);

  std::shared_ptr<AVAudioOutputNode> outputNode();
  // Made, attached and connected to the output node (in the device's format) on first use.
  std::shared_ptr<AVAudioMixerNode> mainMixerNode();

  void prepare();
  // Starts rendering on the output unit's device (or the default output device). Fails with the
  // HAL's status when there is no usable device or the IO procedure cannot run.
  bool start(Error* error = nullptr);
  // Stops rendering and every player (pending buffers dropped). Returns after the IO cycle in
  // flight. Safe to call when stopped, and from a completion, tap block or the notification.
  void stop();
  // stop() plus a reset of every node's rendering state (ramps finished, converters cleared).
  void reset();
  bool isRunning() const;

  detail::EngineState& state() const { return *state_; }

 private:
  std::shared_ptr<detail::EngineState> state_;
};

}  // namespace av
