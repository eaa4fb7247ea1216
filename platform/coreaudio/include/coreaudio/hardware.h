// The audio HAL calls. Each forwards to the installed backend (backend.h); with none installed
// every call fails with kAudioHardwareNotRunningError and host time is CLOCK_MONOTONIC in ns.
//
// Threads: every call may be made from any thread. Calls that wait for a callback in flight
// (AudioDeviceStop, AudioDeviceDestroyIOProcID, AudioHardwareDestroyAggregateDevice,
// AudioObjectRemovePropertyListenerBlock) do not wait when made from inside that very callback.
// An IO procedure may stop itself and read properties, but must not create, destroy or start
// devices, taps or procedures (a device's IO thread is joined while those run); destroying an
// aggregate device from its own IO thread fails with kAudioHardwareIllegalOperationError.
#pragma once

#include <cstdint>
#include <string>

#include "coreaudio/tap_description.h"
#include "coreaudio/types.h"

namespace dispatch {
class Executor;
}

namespace ca {

// Reads a property into `outData`, whose size in bytes is `*ioDataSize` on entry and the size
// written on return. Fixed-size properties need at least their size; strings need a StringRef*
// and sizeof(StringRef). kAudioHardwareBadObjectError for an unknown object,
// kAudioHardwareUnknownPropertyError for a property the object lacks, kAudio_ParamError for a
// missing argument, kAudioHardwareBadPropertySizeError for a short buffer or qualifier.
OSStatus AudioObjectGetPropertyData(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                    std::uint32_t inQualifierDataSize, const void* inQualifierData,
                                    std::uint32_t* ioDataSize, void* outData);
bool AudioObjectHasProperty(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress);

// Adds a listener that runs on `inQueue` (a serial queue; null: the backend's own queue) once per
// change of the property. Removal matches object, address, queue and the block's identity, and
// returns only after a call of that block in flight on another thread has returned.
OSStatus AudioObjectAddPropertyListenerBlock(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                             dispatch::Executor* inQueue, AudioObjectPropertyListenerBlock inListener);
OSStatus AudioObjectRemovePropertyListenerBlock(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                                dispatch::Executor* inQueue,
                                                const AudioObjectPropertyListenerBlock& inListener);

OSStatus AudioHardwareCreateProcessTap(const CATapDescription& inDescription, AudioObjectID* outTapID);
OSStatus AudioHardwareDestroyProcessTap(AudioObjectID inTapID);

OSStatus AudioHardwareCreateAggregateDevice(const AggregateDeviceDescription& inDescription,
                                            AudioObjectID* outDeviceID);
OSStatus AudioHardwareDestroyAggregateDevice(AudioObjectID inDeviceID);

OSStatus AudioDeviceCreateIOProcID(AudioObjectID inDevice, AudioDeviceIOProc inProc, void* inClientData,
                                   AudioDeviceIOProcID* outIOProcID);
OSStatus AudioDeviceDestroyIOProcID(AudioObjectID inDevice, AudioDeviceIOProcID inIOProcID);
// Start and stop one IO procedure (null: the device itself, a no-op here). Stop returns after a
// call of the procedure in flight on the IO thread has returned.
OSStatus AudioDeviceStart(AudioObjectID inDevice, AudioDeviceIOProcID inProcID);
OSStatus AudioDeviceStop(AudioObjectID inDevice, AudioDeviceIOProcID inProcID);

// What the installed backend says, in words, of why its latest failed call failed; empty when
// it says nothing more than the status (or none is installed). Not real-time safe.
std::string AudioHardwareFailureCause();

// Host time in ticks of the host clock; the conversions are exact to the nanosecond for the
// real clock (1 tick == 1 ns) and rounded down otherwise. Real-time safe.
std::uint64_t AudioGetCurrentHostTime();
double AudioGetHostClockFrequency();  // ticks per second
std::uint64_t AudioConvertHostTimeToNanos(std::uint64_t inHostTime);
std::uint64_t AudioConvertNanosToHostTime(std::uint64_t inNanos);

}  // namespace ca
