// Setup's system-audio check off the main thread: MacSystemAudioPermissionProbe on a serial queue
// of its own ("com.marlo.live.system-audio-permission", user-initiated), answering on the main
// executor. The probe's calls into the audio system (making its tap, starting and stopping the
// capture) wait for the sound server, as long as the server's request timeout when it accepts and
// never answers; the interface keeps serving events and shows that the check waits meanwhile.
//
// Destruction cancels the requests in flight (their wait for input ends early; the teardown
// still runs) and waits at most kShutdownWait for their answers. A request still inside a call
// that the sound server has not answered by then is left on the queue, which is kept for the rest
// of the process (its thread ends when the call gives up, or with the process); its answer is
// dropped, and the telemetry it was given must outlive the process's end (the application's is
// never destroyed). Main thread only, but requestAccess() may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "Audio/MacSystemAudioPermissionProbe.h"
#include "dispatch/executor.h"

namespace dispatch {
class SerialQueue;
}

namespace marlo {

class LiveOffMainPermissionProbe {
 public:
  static constexpr const char* kQueueLabel = "com.marlo.live.system-audio-permission";
  static constexpr std::chrono::milliseconds kShutdownWait{1000};

  // `main` and `telemetry` as above; `shutdownWait` bounds the destructor's wait.
  LiveOffMainPermissionProbe(std::shared_ptr<LiveSystemAudioTapManaging> tapManager, dispatch::Executor& main,
                             LiveTelemetryReporting& telemetry, std::chrono::milliseconds shutdownWait = kShutdownWait);
  ~LiveOffMainPermissionProbe();
  LiveOffMainPermissionProbe(const LiveOffMainPermissionProbe&) = delete;
  LiveOffMainPermissionProbe& operator=(const LiveOffMainPermissionProbe&) = delete;

  // Runs one request on the queue; `completion` runs on the main executor with the answer,
  // unless this object is destroyed first.
  void requestAccess(MacSystemAudioPermissionProbe::Completion completion);

 private:
  // Where answers go, shared with the requests: closed (no main executor) at destruction.
  struct Answers {
    std::mutex mutex;
    std::condition_variable settled;
    dispatch::Executor* main = nullptr;
    int inFlight = 0;
  };

  std::shared_ptr<dispatch::SerialQueue> queue_;
  std::shared_ptr<Answers> answers_;
  std::unique_ptr<MacSystemAudioPermissionProbe> probe_;
  dispatch::TaskToken token_;
  const std::chrono::milliseconds shutdownWait_;
};

}  // namespace marlo
