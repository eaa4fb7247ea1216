// The application's audio backend, installed at start-up without waiting for the sound server.
//
// Making the desktop sound server's backend connects to the server and waits for its answer: as
// long as libpulse's own bound (30 s) when the server accepts the connection and never answers.
// The application must show its windows and serve its events meanwhile, so it installs a
// LiveConnectingAudioBackend at once and makes the real backend on the serial queue
// "com.marlo.live.audio-backend" (user-initiated). While that runs:
//   - a call from any other thread (the engine's, setup's permission check) waits for it, as it
//     would have waited for the server, then goes to the backend made;
//   - a call from the thread that started it (the interface's) never waits: it fails with
//     kAudioHardwareNotRunningError (hasProperty() false), and failureCause() says that the sound
//     server has not answered yet.
// Once made, every call goes to it. A backend that could not be made (its guard missing, say)
// leaves every call failing with kAudioHardwareNotRunningError and failureCause() saying why.
// The host clock is the system's monotonic clock in nanoseconds, the pulse backend's own.
//
// close() is for the end of the process, after every audio client is gone: waiters are released
// (their calls fail), and the backend made is released too (it gives back what it still holds).
// A backend still being made is waited for at most `wait`; past that the queue is left to finish
// on its own thread, or to the process's exit, and what it makes is released there.
//
// LiveAudioBackendInstallation is main()'s part: the backend MARLO_AUDIO_BACKEND picks (the
// simulated server, made at once; or the sound server, as above) installed as the process's
// ca backend, and removed again at its end.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "coreaudio/backend.h"
#include "pulseaudio_backend/backend.h"
#include "pulseaudio_backend/selection.h"

namespace dispatch {
class SerialQueue;
}

namespace marlo {

class LiveConnectingAudioBackend final : public ca::Backend {
 public:
  static constexpr const char* kQueueLabel = "com.marlo.live.audio-backend";
  static constexpr const char* kNotYetCause = "the sound server has not answered yet";

  // Makes a backend, or says why it could not (null with `*error` set).
  using Make = std::function<std::shared_ptr<ca::Backend>(std::string* error)>;

  // Starts making the backend on the queue; the calling thread is the one that never waits.
  static std::shared_ptr<LiveConnectingAudioBackend> start(Make make);
  ~LiveConnectingAudioBackend() override;

  // The backend made; null while it is being made, when it could not be, and after close().
  std::shared_ptr<ca::Backend> made() const;
  // Whether making it has ended (made or not) within `wait`.
  bool waitUntilMade(std::chrono::milliseconds wait) const;
  void close(std::chrono::milliseconds wait);

  // ca::Backend
  ca::OSStatus getPropertyData(ca::AudioObjectID object, const ca::AudioObjectPropertyAddress& address,
                               std::uint32_t qualifierSize, const void* qualifier, std::uint32_t* ioDataSize,
                               void* outData) override;
  bool hasProperty(ca::AudioObjectID object, const ca::AudioObjectPropertyAddress& address) override;
  ca::OSStatus addPropertyListener(ca::AudioObjectID object, const ca::AudioObjectPropertyAddress& address,
                                   dispatch::Executor* queue, ca::AudioObjectPropertyListenerBlock block) override;
  ca::OSStatus removePropertyListener(ca::AudioObjectID object, const ca::AudioObjectPropertyAddress& address,
                                      dispatch::Executor* queue,
                                      const ca::AudioObjectPropertyListenerBlock& block) override;
  ca::OSStatus createProcessTap(const ca::CATapDescription& description, ca::AudioObjectID* outTap) override;
  ca::OSStatus destroyProcessTap(ca::AudioObjectID tap) override;
  ca::OSStatus createAggregateDevice(const ca::AggregateDeviceDescription& description,
                                     ca::AudioObjectID* outDevice) override;
  ca::OSStatus destroyAggregateDevice(ca::AudioObjectID device) override;
  ca::OSStatus createIOProcID(ca::AudioObjectID device, ca::AudioDeviceIOProc proc, void* clientData,
                              ca::AudioDeviceIOProcID* outID) override;
  ca::OSStatus destroyIOProcID(ca::AudioObjectID device, ca::AudioDeviceIOProcID id) override;
  ca::OSStatus deviceStart(ca::AudioObjectID device, ca::AudioDeviceIOProcID id) override;
  ca::OSStatus deviceStop(ca::AudioObjectID device, ca::AudioDeviceIOProcID id) override;
  std::shared_ptr<const dispatch::Clock> hostClock() const override;
  std::uint64_t hostTicksPerSecond() const override;
  std::string failureCause() const override;

 private:
  // Shared with the job that makes the backend, which may outlive this object (see close()).
  struct State {
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    bool ended = false;   // the job has made the backend, or failed to
    bool closed = false;  // close() was called
    std::shared_ptr<ca::Backend> backend;
    std::string error;
    std::shared_ptr<dispatch::SerialQueue> queue;
  };

  LiveConnectingAudioBackend();
  // The backend to call: waits while it is being made, except on the starting thread.
  std::shared_ptr<ca::Backend> target() const;

  const std::shared_ptr<State> state_;
  const std::thread::id starter_;
};

class LiveAudioBackendInstallation {
 public:
  // How long the end of the process waits for a sound server that is still being connected to.
  static constexpr std::chrono::milliseconds kCloseWait{1000};

  // Installs the backend MARLO_AUDIO_BACKEND picks (`fallback` when unset). Null when the
  // variable names no backend or the simulated one cannot be made (`*error` says why).
  static std::unique_ptr<LiveAudioBackendInstallation> install(pulseaudio_backend::BackendKind fallback,
                                                               const pulseaudio_backend::Config& pulse,
                                                               std::string* error);
  // Removes the backend (after every audio client is gone) and closes it.
  ~LiveAudioBackendInstallation();
  LiveAudioBackendInstallation(const LiveAudioBackendInstallation&) = delete;
  LiveAudioBackendInstallation& operator=(const LiveAudioBackendInstallation&) = delete;

  // The sound server's backend while it is made; null on the simulated server.
  const std::shared_ptr<LiveConnectingAudioBackend>& connecting() const { return connecting_; }

 private:
  LiveAudioBackendInstallation() = default;

  std::optional<pulseaudio_backend::InstalledBackend> simulated_;
  std::shared_ptr<LiveConnectingAudioBackend> connecting_;
};

}  // namespace marlo
