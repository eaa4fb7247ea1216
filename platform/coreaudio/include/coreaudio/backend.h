// The seam between the HAL calls (hardware.h) and whatever serves them: the in-process simulated
// server (simaudio/server.h) today, a desktop sound server later.
//
// One backend is installed per process at a time. Installing and removing it is for start-up,
// shut-down and test fixtures: every client of the previous backend must have been torn down.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "coreaudio/tap_description.h"
#include "coreaudio/types.h"

namespace dispatch {
class Clock;
class Executor;
}  // namespace dispatch

namespace ca {

class Backend {
 public:
  virtual ~Backend() = default;

  virtual OSStatus getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                   std::uint32_t qualifierSize, const void* qualifier, std::uint32_t* ioDataSize,
                                   void* outData) = 0;
  virtual bool hasProperty(AudioObjectID object, const AudioObjectPropertyAddress& address) = 0;
  virtual OSStatus addPropertyListener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                       dispatch::Executor* queue, AudioObjectPropertyListenerBlock block) = 0;
  virtual OSStatus removePropertyListener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                          dispatch::Executor* queue, const AudioObjectPropertyListenerBlock& block) = 0;
  virtual OSStatus createProcessTap(const CATapDescription& description, AudioObjectID* outTap) = 0;
  virtual OSStatus destroyProcessTap(AudioObjectID tap) = 0;
  virtual OSStatus createAggregateDevice(const AggregateDeviceDescription& description, AudioObjectID* outDevice) = 0;
  virtual OSStatus destroyAggregateDevice(AudioObjectID device) = 0;
  virtual OSStatus createIOProcID(AudioObjectID device, AudioDeviceIOProc proc, void* clientData,
                                  AudioDeviceIOProcID* outID) = 0;
  virtual OSStatus destroyIOProcID(AudioObjectID device, AudioDeviceIOProcID id) = 0;
  virtual OSStatus deviceStart(AudioObjectID device, AudioDeviceIOProcID id) = 0;
  virtual OSStatus deviceStop(AudioObjectID device, AudioDeviceIOProcID id) = 0;

  // The host clock: nanoseconds on the CLOCK_MONOTONIC time line (or a manual clock's), and how
  // many host ticks make a second. Both are read on real-time threads, so the clock must be
  // lock-free. It is shared so that it can outlive the backend (see installBackend).
  virtual std::shared_ptr<const dispatch::Clock> hostClock() const = 0;
  virtual std::uint64_t hostTicksPerSecond() const = 0;

  // Why the latest call that failed or was refused failed, in words (a sound server's refusal,
  // the server being gone); empty when the backend cannot say more than the status.
  virtual std::string failureCause() const { return {}; }
};

// Installs `backend` (null removes the current one). The clock of a removed backend is kept
// alive for the rest of the process, so a late host-time read never touches freed memory.
void installBackend(std::shared_ptr<Backend> backend);
std::shared_ptr<Backend> installedBackend();

// Installs a backend for the life of the scope and removes it at the end.
class BackendScope {
 public:
  explicit BackendScope(std::shared_ptr<Backend> backend) { installBackend(std::move(backend)); }
  ~BackendScope() { installBackend(nullptr); }
  BackendScope(const BackendScope&) = delete;
  BackendScope& operator=(const BackendScope&) = delete;
};

}  // namespace ca
