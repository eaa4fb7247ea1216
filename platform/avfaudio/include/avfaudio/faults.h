// Failures a test can make the engine layer produce, to drive its callers' error paths. Process
// wide; a test resets them when it is done (resetFaults()). Thread-safe.
#pragma once

#include "avfaudio/error.h"
#include "coreaudio/types.h"

namespace av::faults {

// The next `count` AVAudioPCMBuffer::make calls return null.
void failNextBufferAllocations(int count);
// The next AVAudioConverter::make returns null.
void failNextConverterCreation();
// The next AVAudioConverter::convert reports `error` with the error status.
void failNextConversion(Error error);
// The next AVAudioEngine::start fails with this status.
void failNextEngineStart(ca::OSStatus status);
// The next output-unit setDeviceID fails with this status.
void failNextSetDeviceID(ca::OSStatus status);
// Whether mixers made from now on have the "output" group with its "volume" parameter.
void setMixerOutputVolumeParameterAvailable(bool available);
void resetFaults();

}  // namespace av::faults

namespace av::detail {
bool takeBufferAllocationFault();
bool takeConverterCreationFault();
bool takeConversionFault(Error* error);
bool takeEngineStartFault(ca::OSStatus* status);
bool takeSetDeviceIDFault(ca::OSStatus* status);
bool mixerHasOutputVolumeParameter();
}  // namespace av::detail
