// The permission probe's silent output: an audio engine of this application that plays a
// looped second of zeros at volume 0 while the probe waits for tapped input, so that the system's
// audio path runs even when nothing else plays. Nothing is audible.
//
// LiveSystemAudioPermissionSilentOutput runs its engine's start() and stop() only on its own
// serial queue ("com.marlo.live.system-audio-permission-output", user-initiated) and hands the
// outcome back to the caller's executor, which is never blocked meanwhile.
#pragma once

#include <exception>
#include <memory>
#include <stdexcept>

#include "avfaudio/engine.h"
#include "dispatch/executor.h"
#include "dispatch/job.h"
#include "dispatch/serial_queue.h"
#include "dispatch/time_source.h"

namespace marlo {

// What can be started and stopped as the silent output.
class LiveSystemAudioPermissionSilentOutputEngine {
 public:
  virtual ~LiveSystemAudioPermissionSilentOutputEngine() = default;
  // Throws what kept it from starting.
  virtual void start() = 0;
  virtual void stop() = 0;
};

enum class LiveSystemAudioPermissionSilentOutputError { bufferUnavailable };

// The silent buffer (or its storage) could not be had.
class LiveSystemAudioPermissionSilentOutputFailure : public std::runtime_error {
 public:
  explicit LiveSystemAudioPermissionSilentOutputFailure(LiveSystemAudioPermissionSilentOutputError error)
      : std::runtime_error("The silent permission output has no buffer"), error_(error) {}
  LiveSystemAudioPermissionSilentOutputError error() const { return error_; }

 private:
  LiveSystemAudioPermissionSilentOutputError error_;
};

// A player looping 48,000 zero frames (standard format, 48 kHz stereo) into the main mixer at
// output volume 0.
class LiveSystemAudioPermissionAVAudioEngine final : public LiveSystemAudioPermissionSilentOutputEngine {
 public:
  static constexpr double kSampleRate = 48000;
  static constexpr std::uint32_t kFrames = 48000;

  // The engine renders on `time`, which must outlive this object.
  explicit LiveSystemAudioPermissionAVAudioEngine(dispatch::TimeSource& time = dispatch::systemTime());

  // Throws LiveSystemAudioPermissionSilentOutputFailure(bufferUnavailable) without a buffer, and
  // the engine's start error as a PlatformError.
  void start() override;
  // Stops the player, then the engine.
  void stop() override;

 private:
  av::AVAudioEngine engine_;
  std::shared_ptr<av::AVAudioPlayerNode> player_;
};

class LiveSystemAudioPermissionSilentOutput {
 public:
  static constexpr const char* kQueueLabel = "com.marlo.live.system-audio-permission-output";

  // The queue runs on `time`, which must outlive this object.
  explicit LiveSystemAudioPermissionSilentOutput(std::unique_ptr<LiveSystemAudioPermissionSilentOutputEngine> engine,
                                                 dispatch::TimeSource& time = dispatch::systemTime());
  LiveSystemAudioPermissionSilentOutput(const LiveSystemAudioPermissionSilentOutput&) = delete;
  LiveSystemAudioPermissionSilentOutput& operator=(const LiveSystemAudioPermissionSilentOutput&) = delete;

  // Starts the engine on the queue, then calls `completion` on `resumeOn` with what it threw
  // (null: started). `resumeOn` must outlive the call.
  void start(dispatch::Executor& resumeOn, dispatch::UniqueFunction<void(std::exception_ptr)> completion);
  // Stops the engine on the queue, then calls `completion` on `resumeOn`.
  void stop(dispatch::Executor& resumeOn, dispatch::UniqueFunction<void()> completion);

 private:
  std::unique_ptr<LiveSystemAudioPermissionSilentOutputEngine> engine_;
  // Last, so that it is joined (its submitted jobs run) while the engine still exists.
  dispatch::SerialQueue queue_;
};

}  // namespace marlo
