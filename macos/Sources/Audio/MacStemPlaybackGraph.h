// MacStemPlaybackGraph: plays the separated stems of one live session on one output device.
//
//   session's native output --events--> audioQueue: mix five stems -> [pitch stage] -> player
//   player -> master mixer (master gain, level tap) -> output node -> the device
//
// The route builds a new graph for every playback build, configures it once and stops it when
// the route is torn down or rebuilt; the engine drives playback and the mix through the route.
//
// Lifecycle: unconfigured -> configure() -> started silent (the render heartbeat runs, the master
// is at 0, nothing scheduled) -> activate() -> playing (the newest lead frames start 20 ms later,
// the master ramps to the mix in 20 ms) -> stopPlayback() or a generation reset -> started
// silent -> stop() -> unconfigured. A configure that throws leaves a partly built graph that the
// owner discards; its destruction releases what was built.
//
// Reported changes (through the handler given to configure):
//   engineConfiguration          device id  -         the audio engine's configuration changed
//                                                       500 ms or more after configure
//   nativeOutputDiscontinuity    0  "Native stem output lost continuity"      the output refused a write
//   nativeOutputGenerationReset  0  "Native stem generation reset during playback"
//   nativeOutputDiscontinuity    0  "Native output format changed"            a new generation's
//                                                       rate or channel count differs
//   nativeOutputDiscontinuity    0  "Native stem frames are not contiguous"   a chunk leaves a gap or
//                                                       cannot be scheduled (every later chunk of the
//                                                       generation is then refused the same way)
//   pitchProcessingFailure       0  the error's description   mixing failed, or the pitch processor
//                                                       refused a key shift
// The handler is called on the native output's writing thread (the inference thread), on
// audioQueue or on the thread that posted the engine's configuration change; it must accept
// calls from any thread, and may still be called once by a call already in flight when stop()
// returns.
//
// Threads
// - configure(), stop(), setMix(), activate() and stopPlayback() come from the owner's executor
//   (the engine's, through the route), one at a time. activate(), stopPlayback() and the playback
//   part of stop() run synchronously on audioQueue ("com.marlo.live.stem-playback"), so nothing
//   running on that queue may ever wait for the owner's executor. setMix() and the native
//   output's events are posted to audioQueue and handled in posting order.
// - Everything the queue plays with (players, mix, stem mixer, positions) is touched only on
//   audioQueue; configure() and stop() hand those fields in and out inside synchronous sections.
// - The engine and the route read the playing state without the queue: playerStarted(),
//   activePlaybackEpoch(), playbackStartedAtNs() and configuredPitchShiftLatencyMs() are relaxed
//   atomic words (each read is one consistent value, not a snapshot of all of them), and
//   session(), nativeOutput(), masterMixer() and configuredPitchShiftProvider() are handed out
//   under a small lock. Callable from any thread.
//
// Ownership: hold the graph through std::shared_ptr (configure throws std::logic_error
// otherwise). The native output's handlers, the configuration observer and queued work hold it
// weakly; the tap holds the session until stop() removes it. Destruction runs stop(). When a
// queued job held the last reference, destruction runs on audioQueue itself: stop() then does
// its queue work inline and the queue's thread ends after that job instead of being joined.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Audio/LiveNativeStemOutput.h"
#include "Audio/LivePitchShift.h"
#include "Audio/LiveStemMixer.h"
#include "Audio/MacNativeMix.h"
#include "Audio/MacSystemAudioRouteChange.h"
#include "Audio/OutputDeviceDescriptor.h"
#include "avfaudio/engine.h"
#include "dispatch/serial_queue.h"
#include "dispatch/time_source.h"

namespace marlo {

class LiveSessionHandle;

inline constexpr const char* kInvalidStereoOutputFormat = "Sonarvelle returned an invalid stereo output format";
inline constexpr const char* kNoOutputChannels = "The selected output device has no output channels";
inline constexpr const char* kMixedBufferAllocationFailed = "Could not allocate mixed playback buffer";
inline constexpr const char* kNativeOutputLostContinuity = "Native stem output lost continuity";
inline constexpr const char* kGenerationResetDuringPlayback = "Native stem generation reset during playback";
inline constexpr const char* kNativeOutputFormatChanged = "Native output format changed";
inline constexpr const char* kNativeFramesNotContiguous = "Native stem frames are not contiguous";

class MacStemPlaybackGraph : public std::enable_shared_from_this<MacStemPlaybackGraph> {
 public:
  using ChangeHandler = std::function<void(const MacSystemAudioRouteChange&)>;

  static constexpr const char* kQueueLabel = "com.marlo.live.stem-playback";
  // Configuration changes the engine posts this soon after configure are its own start settling.
  static constexpr std::uint64_t kSettlingNs = 500'000'000;
  static constexpr double kStartDelaySeconds = 0.02;   // activation: from now to the first frame
  static constexpr double kActivationRampMs = 20.0;    // activation: master 0 -> the mix
  static constexpr double kDefaultRampRate = 44100.0;  // ramps before a playback format exists

  // The queue and every audio object are made on `time`, which must outlive the graph. Builds
  // no audio objects.
  explicit MacStemPlaybackGraph(LivePitchShiftProviderFactoryRef pitchShiftProviderFactory,
                                dispatch::TimeSource& time = dispatch::systemTime());
  ~MacStemPlaybackGraph();
  MacStemPlaybackGraph(const MacStemPlaybackGraph&) = delete;
  MacStemPlaybackGraph& operator=(const MacStemPlaybackGraph&) = delete;

  // Builds and starts the graph for `session` (not null) on `device`, silent, with `mix`, and
  // reports changes to `onChange` (may be empty). Throws LiveError with
  //   kInvalidStereoOutputFormat  the session's output rate is 0 or makes no float stereo format,
  //   kPitchShiftingUnavailable   a non-zero key shift and the factory makes no processor,
  //   kNoOutputChannels           the device's hardware format has no channels;
  // PlatformError (an av::Error) when the output unit refuses the device or the engine does not
  // start; a pitch processor's refusal of the configured shift as its own error.
  void configure(std::shared_ptr<LiveSessionHandle> session, const OutputDeviceDescriptor& device,
                 const MacNativeMix& mix, ChangeHandler onChange);

  // Tears everything down: handlers, observer, playback (on audioQueue), tap, engine; forgets the
  // session and the handler. Keeps the mix, the stem mixer and the active generation. Safe when
  // nothing is configured; a no-op the second time.
  void stop();

  // Posts a mix change to audioQueue and returns. Stem gains ramp over rate x ms / 1000 frames
  // (truncated), the master over that many rounded half away from zero, clamped to 0...1. A key
  // shift that turns the pitch stage on or off is not applied (that needs a new graph); a refused
  // one reports pitchProcessingFailure and stores nothing of the new mix, nor applies its master
  // (the stems have already begun their ramp toward the new gains).
  void setMix(const MacNativeMix& mix, double rampMilliseconds);

  // Starts separated playback from the newest window of lead frames; true when playing. False
  // (the engine retries later) when too few frames are retained, the generation changed, or a
  // window slice could not be scheduled. Synchronous on audioQueue.
  bool activate();
  // Stops separated playback and silences the master; nothing when not playing. Synchronous on
  // audioQueue.
  void stopPlayback();

  // Hands a native output event to audioQueue (what the output's event handler does).
  void enqueue(LiveNativeStemEvent event);

  // ceil(targetDelayFrames x outputRate / inputRate) in 64-bit integers, a rate of 0 counting as 1.
  static std::uint64_t requiredLeadFrames(std::uint64_t targetDelayFrames, std::uint32_t outputRate,
                                          std::uint32_t inputRate);
  // The same for the session's current target delay, output rate and capture rate.
  static std::uint64_t requiredLeadFrames(const LiveSessionHandle& session);

  // Sizes and gains, as configure and setMix compute them.
  // The level tap's buffer: the device rate / 100 frames, at least 1.
  static std::uint32_t tapBufferFrames(std::uint32_t deviceSampleRate);
  // rate x ms / 1000 truncated toward zero (0 when not finite).
  static std::int64_t stemRampFrames(double sampleRate, double rampMilliseconds);
  // ms x rate / 1000 rounded half away from zero, within 0...UINT32_MAX (0 when not finite).
  static std::uint32_t masterRampFrames(double sampleRate, double rampMilliseconds);
  // Clamped to 0...1 (NaN gives 0).
  static float clampedMasterGain(float gain);
  // The first top-level group "output" of the unit's parameter tree, its first parameter
  // "volume"; null when the tree, group or parameter is absent.
  static std::shared_ptr<av::AUParameter> outputVolumeParameter(const av::AUAudioUnit& unit);

  // --- Read without the queue (engine and route) ---
  bool playerStarted() const { return playerStarted_.load(std::memory_order_relaxed); }
  std::uint64_t activePlaybackEpoch() const { return activePlaybackEpoch_.load(std::memory_order_relaxed); }
  std::uint64_t playbackStartedAtNs() const { return playbackStartedAtNs_.load(std::memory_order_relaxed); }
  // Latency of the pitch stage (frames / output rate x 1000), 0 without one.
  double configuredPitchShiftLatencyMs() const { return pitchShiftLatencyMs_.load(std::memory_order_relaxed); }
  std::optional<std::string> configuredPitchShiftProvider() const;
  std::shared_ptr<LiveSessionHandle> session() const;
  std::shared_ptr<LiveNativeStemOutput> nativeOutput() const;
  // The master mixer, for its outputPresentationLatency(); null when not configured.
  std::shared_ptr<av::AVAudioMixerNode> masterMixer() const;

  // --- The queue's own state, copied on audioQueue (diagnostics and tests) ---
  struct PlaybackState {
    MacNativeMix mix;
    LiveStemMixer stemMixer;
    std::uint64_t activeGeneration = 0;
    std::uint64_t nextSourceFrame = 0;
    std::uint64_t nextPresentationFrame = 0;
  };
  PlaybackState playbackState() const;

 private:
  struct Shared;

  void report(MacSystemAudioRouteChange change) const;
  void applyMix(const MacNativeMix& mix, double rampMilliseconds);
  void applyMasterGain(av::AVAudioMixerNode& mixer, double rampMilliseconds);
  // The master at 0 at once: the output volume parameter, else the output volume.
  static void silenceMaster(av::AVAudioMixerNode& mixer);
  double rampRate() const;

  // Playback on audioQueue.
  void handleEvent(const LiveNativeStemEvent& event);
  void handleReset(const LiveNativeStemEvent::Reset& reset);
  void scheduleIncoming(const LiveNativeStemChunk& chunk);
  bool schedule(const LiveNativeStemChunk& chunk, bool countsAsNewFrames);
  // The mixed (and pitch-shifted) buffer, or the error that prevented it.
  std::shared_ptr<av::AVAudioPCMBuffer> makeMixedBuffer(const LiveNativeStemChunk& chunk,
                                                        const av::AVAudioFormat& format,
                                                        std::optional<LiveEngineError>& error);
  bool activateLocked();
  void stopPlaybackLocked();

  const LivePitchShiftProviderFactoryRef pitchShiftProviderFactory_;
  dispatch::TimeSource& time_;
  // Shared with the handlers and the observer, which reach the queue and the change handler
  // through it without keeping the graph alive.
  const std::shared_ptr<Shared> shared_;
  std::atomic<std::uint64_t> configurationObserver_{0};

  // Engine-read words: written on audioQueue only.
  std::atomic<bool> playerStarted_{false};
  std::atomic<std::uint64_t> activePlaybackEpoch_{0};
  std::atomic<std::uint64_t> playbackStartedAtNs_{0};
  std::atomic<double> pitchShiftLatencyMs_{0.0};

  // audioQueue's own fields.
  std::unique_ptr<av::AVAudioEngine> engine_;
  std::shared_ptr<av::AVAudioPlayerNode> player_;
  std::shared_ptr<av::AVAudioMixerNode> masterMixer_;
  std::optional<av::AVAudioFormat> playbackFormat_;
  std::unique_ptr<LivePitchShiftProcessing> pitchProcessor_;
  std::shared_ptr<LiveSessionHandle> session_;
  std::shared_ptr<LiveNativeStemOutput> nativeOutput_;
  MacNativeMix mix_;
  LiveStemMixer stemMixer_;
  std::uint64_t activeGeneration_ = 0;
  std::uint64_t nextSourceFrame_ = 0;
  std::uint64_t nextPresentationFrame_ = 0;
  std::vector<float> pitchLeft_;  // mixdown ahead of the pitch stage
  std::vector<float> pitchRight_;

  // Last member: destroyed first, after the destructor's stop(), while everything its remaining
  // jobs could name still exists (they find the graph gone and do nothing).
  mutable dispatch::SerialQueue audioQueue_;
};

}  // namespace marlo
