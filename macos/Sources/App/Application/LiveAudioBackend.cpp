/*
 * Lets the process use an audio backend before it exists. A job on a serial queue makes the
 * backend and leaves it, or the reason there is none, in a State shared with the forwarding
 * object; the State's mutex guards the result and its condition variable wakes the threads waiting
 * for it. Each forwarded call takes its own reference from target() and calls the backend with the
 * lock released. close() empties the State, and later calls fail. The installation at the end
 * chooses between the simulated and the connecting backend, and its destructor takes the choice
 * back.
 */
#include "App/Application/LiveAudioBackend.h"

#include <cstdlib>
#include <utility>

#include "dispatch/clock.h"
#include "dispatch/serial_queue.h"
#include "foundation/log.h"

namespace marlo {

// The thread id is taken here, so whichever thread runs start() is the one target() refuses to
// block.
LiveConnectingAudioBackend::LiveConnectingAudioBackend()
    : state_(std::make_shared<State>()), starter_(std::this_thread::get_id()) {}

std::shared_ptr<LiveConnectingAudioBackend> LiveConnectingAudioBackend::start(Make make) {
  std::shared_ptr<LiveConnectingAudioBackend> self(new LiveConnectingAudioBackend());
  // The job captures the State and not the object: capturing the object would hold off its
  // destructor until the connection ended.
  const std::shared_ptr<State> state = self->state_;
  // Set without the lock, since no other thread can reach this State before async() below.
  state->queue = std::make_shared<dispatch::SerialQueue>(kQueueLabel, dispatch::Priority::userInitiated);
  state->queue->async([state, make = std::move(make)] {
    std::string why;
    // Runs with the mutex free, so made(), failureCause() and the starting thread's calls get
    // through while the connection is pending.
    std::shared_ptr<ca::Backend> backend = make(&why);
    if (!backend) {
      foundation::Logger(foundation::kSubsystem, "app")
          .error("operation=install-audio-backend state=failed reason=%{public}s", {why});
    }
    std::shared_ptr<ca::Backend> unwanted;  // made after close(): released here, outside the lock
    {
      std::lock_guard lock(state->mutex);
      // Set under the same lock as the result, so a waiter that sees `ended` also finds the
      // backend or the error in place.
      state->ended = true;
      if (state->closed) {
        unwanted = std::move(backend);
      } else {
        state->backend = std::move(backend);
        state->error = why;
      }
    }
    // Wakes all, because several client threads and close() can be waiting on this one condition.
    state->changed.notify_all();
  });
  return self;
}

// A zero wait keeps destruction from blocking on the connection. After an earlier close() the
// backend is already gone, so closing again does no harm.
LiveConnectingAudioBackend::~LiveConnectingAudioBackend() { close(std::chrono::milliseconds(0)); }

std::shared_ptr<ca::Backend> LiveConnectingAudioBackend::made() const {
  std::lock_guard lock(state_->mutex);
  return state_->backend;
}

// Only the job's end satisfies this wait; close() does not. A timeout returns the state of `ended`
// at that moment.
bool LiveConnectingAudioBackend::waitUntilMade(std::chrono::milliseconds wait) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, wait, [this] { return state_->ended; });
}

void LiveConnectingAudioBackend::close(std::chrono::milliseconds wait) {
  // Both locals outlive the locked block, so tearing down the backend and joining the queue happen
  // with the mutex free.
  std::shared_ptr<ca::Backend> backend;
  std::shared_ptr<dispatch::SerialQueue> queue;
  {
    std::unique_lock lock(state_->mutex);
    // With a wait of 1000 ms and a connection that takes 30 s, `ended` is false after one second:
    // no backend is taken and the queue stays in the State.
    const bool ended = state_->changed.wait_for(lock, wait, [this] { return state_->ended; });
    backend = std::move(state_->backend);
    // A job that has ended leaves a queue to join at once. One still inside the sound server's
    // connection (a server that accepts and never answers) keeps the queue, through the state
    // it holds: the thread is not joined, it ends when the connection gives up, or with the
    // process.
    if (ended) queue = std::move(state_->queue);
    // Set in the same locked step that takes the backend, so a job finishing later drops what it
    // made instead of storing it.
    state_->closed = true;
  }
  state_->changed.notify_all();
  backend.reset();
  queue.reset();
}

// The returned reference keeps the backend alive through the caller's call, even if close() drops
// the State's own meanwhile.
std::shared_ptr<ca::Backend> LiveConnectingAudioBackend::target() const {
  std::unique_lock lock(state_->mutex);
  if (!state_->ended && std::this_thread::get_id() != starter_) {
    // Testing `closed` as well releases callers at close() although the job is still running; they
    // then get null.
    state_->changed.wait(lock, [this] { return state_->ended || state_->closed; });
  }
  return state_->backend;
}

// The pattern of the forwarding calls: with no backend the error is returned and the output
// arguments are left untouched.
ca::OSStatus LiveConnectingAudioBackend::getPropertyData(ca::AudioObjectID object,
                                                         const ca::AudioObjectPropertyAddress& address,
                                                         std::uint32_t qualifierSize, const void* qualifier,
                                                         std::uint32_t* ioDataSize, void* outData) {
  const auto b = target();
  return b ? b->getPropertyData(object, address, qualifierSize, qualifier, ioDataSize, outData)
           : ca::kAudioHardwareNotRunningError;
}

// False stands both for a missing property and for a missing backend; failureCause() tells them
// apart.
bool LiveConnectingAudioBackend::hasProperty(ca::AudioObjectID object, const ca::AudioObjectPropertyAddress& address) {
  const auto b = target();
  return b && b->hasProperty(object, address);
}

// A listener refused for want of a backend is not remembered, so the caller has to add it again
// once there is one.
ca::OSStatus LiveConnectingAudioBackend::addPropertyListener(ca::AudioObjectID object,
                                                             const ca::AudioObjectPropertyAddress& address,
                                                             dispatch::Executor* queue,
                                                             ca::AudioObjectPropertyListenerBlock block) {
  const auto b = target();
  return b ? b->addPropertyListener(object, address, queue, std::move(block)) : ca::kAudioHardwareNotRunningError;
}

ca::OSStatus LiveConnectingAudioBackend::removePropertyListener(ca::AudioObjectID object,
                                                                const ca::AudioObjectPropertyAddress& address,
                                                                dispatch::Executor* queue,
                                                                const ca::AudioObjectPropertyListenerBlock& block) {
  const auto b = target();
  return b ? b->removePropertyListener(object, address, queue, block) : ca::kAudioHardwareNotRunningError;
}

ca::OSStatus LiveConnectingAudioBackend::createProcessTap(const ca::CATapDescription& description,
                                                          ca::AudioObjectID* outTap) {
  const auto b = target();
  return b ? b->createProcessTap(description, outTap) : ca::kAudioHardwareNotRunningError;
}

// After close() this can only fail, so clients must destroy their taps, devices and I/O procs
// before it.
ca::OSStatus LiveConnectingAudioBackend::destroyProcessTap(ca::AudioObjectID tap) {
  const auto b = target();
  return b ? b->destroyProcessTap(tap) : ca::kAudioHardwareNotRunningError;
}

ca::OSStatus LiveConnectingAudioBackend::createAggregateDevice(const ca::AggregateDeviceDescription& description,
                                                               ca::AudioObjectID* outDevice) {
  const auto b = target();
  return b ? b->createAggregateDevice(description, outDevice) : ca::kAudioHardwareNotRunningError;
}

ca::OSStatus LiveConnectingAudioBackend::destroyAggregateDevice(ca::AudioObjectID device) {
  const auto b = target();
  return b ? b->destroyAggregateDevice(device) : ca::kAudioHardwareNotRunningError;
}

// The proc and its client data are handed on unchanged, so this class puts no lock or wait of its
// own into the I/O callback.
ca::OSStatus LiveConnectingAudioBackend::createIOProcID(ca::AudioObjectID device, ca::AudioDeviceIOProc proc,
                                                        void* clientData, ca::AudioDeviceIOProcID* outID) {
  const auto b = target();
  return b ? b->createIOProcID(device, proc, clientData, outID) : ca::kAudioHardwareNotRunningError;
}

ca::OSStatus LiveConnectingAudioBackend::destroyIOProcID(ca::AudioObjectID device, ca::AudioDeviceIOProcID id) {
  const auto b = target();
  return b ? b->destroyIOProcID(device, id) : ca::kAudioHardwareNotRunningError;
}

ca::OSStatus LiveConnectingAudioBackend::deviceStart(ca::AudioObjectID device, ca::AudioDeviceIOProcID id) {
  const auto b = target();
  return b ? b->deviceStart(device, id) : ca::kAudioHardwareNotRunningError;
}

ca::OSStatus LiveConnectingAudioBackend::deviceStop(ca::AudioObjectID device, ca::AudioDeviceIOProcID id) {
  const auto b = target();
  return b ? b->deviceStop(device, id) : ca::kAudioHardwareNotRunningError;
}

// Does not go through target(), so it answers at once while the connection is pending and still
// answers after close().
std::shared_ptr<const dispatch::Clock> LiveConnectingAudioBackend::hostClock() const {
  // The process's clock, never destroyed: shared without owning it.
  return std::shared_ptr<const dispatch::Clock>(&dispatch::systemClock(), [](const dispatch::Clock*) {});
}

// One tick is one nanosecond: 10 ms is 10,000,000 ticks.
std::uint64_t LiveConnectingAudioBackend::hostTicksPerSecond() const { return 1'000'000'000; }

// Never waits for the job, so it can explain a failed call at once. When close() came before the
// job's end, the stored error is empty.
std::string LiveConnectingAudioBackend::failureCause() const {
  std::shared_ptr<ca::Backend> backend;
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->ended && !state_->closed) return kNotYetCause;
    if (!state_->backend) return state_->error;
    // Copied so that the backend is asked with the mutex released.
    backend = state_->backend;
  }
  return backend->failureCause();
}

std::unique_ptr<LiveAudioBackendInstallation> LiveAudioBackendInstallation::install(
    pulseaudio_backend::BackendKind fallback, const pulseaudio_backend::Config& pulse, std::string* error) {
  using pulseaudio_backend::BackendKind;
  std::string ignored;
  if (!error) error = &ignored;
  BackendKind kind = fallback;
  // A variable set to the empty string counts as unset and leaves the fallback in force.
  if (const char* value = std::getenv(pulseaudio_backend::kBackendVariable); value && *value) {
    const auto parsed = pulseaudio_backend::parseBackendKind(value);
    if (!parsed) {
      *error = std::string(pulseaudio_backend::kBackendVariable) + " must be \"pulse\" or \"sim\", not \"" + value + "\"";
      return nullptr;
    }
    kind = *parsed;
  }
  std::unique_ptr<LiveAudioBackendInstallation> installation(new LiveAudioBackendInstallation());
  if (kind == BackendKind::sim) {
    // In the process, made at once.
    installation->simulated_ = pulseaudio_backend::installBackend(kind, pulse, error);
    // Returning null destroys the new installation, whose destructor also clears the process's ca
    // backend.
    if (!installation->simulated_) return nullptr;
    return installation;
  }
  // The configuration is captured by value because the job may still read it after install() has
  // returned.
  installation->connecting_ = LiveConnectingAudioBackend::start([pulse](std::string* why) -> std::shared_ptr<ca::Backend> {
    std::string cause;
    std::shared_ptr<ca::Backend> backend = pulseaudio_backend::Backend::create(pulse, &cause);
    if (!backend) *why = "the pulse audio backend is unavailable: " + cause;
    return backend;
  });
  // Installed while the connection may still be pending, so a sound server that fails does not
  // make install() return null; it shows later in the calls and failureCause().
  ca::installBackend(installation->connecting_);
  return installation;
}

// The process's backend is cleared first, so no new lookup finds one that is being closed. At most
// one of the two members is set.
LiveAudioBackendInstallation::~LiveAudioBackendInstallation() {
  ca::installBackend(nullptr);
  simulated_.reset();
  if (connecting_) connecting_->close(kCloseWait);
}

}  // namespace marlo
