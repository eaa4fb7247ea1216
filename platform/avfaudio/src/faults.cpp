/*
 * Holds process-wide simulated failures that one side arms and the other side collects. A setter
 * in faults stores the failure under the mutex and raises gArmed; the matching take function in
 * detail reports it and clears or decrements it, so a fault fires once per arming or per counted
 * unit. The mixer volume setting is different: it persists until changed or reset.
 */
#include "avfaudio/faults.h"

#include <atomic>
#include <mutex>
#include <optional>

namespace av {

namespace {
struct Faults {
  std::mutex mutex;
  int bufferFailures = 0;
  bool converterCreation = false;
  std::optional<Error> conversion;
  std::optional<ca::OSStatus> engineStart;
  std::optional<ca::OSStatus> setDeviceID;
  bool mixerVolume = true;
};
// Built on first use, so calls from other static initializers find it ready.
Faults& state() {
  static Faults f;
  return f;
}
// Read on the allocation path of every buffer; checked without the lock while no fault is armed.
std::atomic<bool> gArmed{false};
}  // namespace

namespace faults {
void failNextBufferAllocations(int count) {
  std::lock_guard lock(state().mutex);
  // Replaces any remaining count instead of adding to it: 3 and then 1 leaves one failure.
  state().bufferFailures = count;
  gArmed.store(true);
}
void failNextConverterCreation() {
  std::lock_guard lock(state().mutex);
  state().converterCreation = true;
  gArmed.store(true);
}
void failNextConversion(Error error) {
  std::lock_guard lock(state().mutex);
  state().conversion = std::move(error);
  gArmed.store(true);
}
void failNextEngineStart(ca::OSStatus status) {
  std::lock_guard lock(state().mutex);
  state().engineStart = status;
  gArmed.store(true);
}
void failNextSetDeviceID(ca::OSStatus status) {
  std::lock_guard lock(state().mutex);
  state().setDeviceID = status;
  gArmed.store(true);
}
void setMixerOutputVolumeParameterAvailable(bool available) {
  std::lock_guard lock(state().mutex);
  // gArmed stays untouched because mixerHasOutputVolumeParameter takes the lock without consulting
  // it.
  state().mixerVolume = available;
}
void resetFaults() {
  std::lock_guard lock(state().mutex);
  Faults& f = state();
  f.bufferFailures = 0;
  f.converterCreation = false;
  f.conversion.reset();
  f.engineStart.reset();
  f.setDeviceID.reset();
  f.mixerVolume = true;
  // Only this lowers the flag; consuming the last fault leaves it raised, so later take calls
  // still lock until a reset.
  gArmed.store(false);
}
}  // namespace faults

namespace detail {
bool takeBufferAllocationFault() {
  // Relaxed order is enough because the flag only decides whether to lock; the mutex orders access
  // to the fields.
  if (!gArmed.load(std::memory_order_relaxed)) return false;
  std::lock_guard lock(state().mutex);
  // Another fault may have raised the flag, so a zero or negative count means no failure here.
  if (state().bufferFailures <= 0) return false;
  --state().bufferFailures;
  return true;
}
bool takeConverterCreationFault() {
  if (!gArmed.load(std::memory_order_relaxed)) return false;
  std::lock_guard lock(state().mutex);
  return std::exchange(state().converterCreation, false);
}
bool takeConversionFault(Error* error) {
  if (!gArmed.load(std::memory_order_relaxed)) return false;
  std::lock_guard lock(state().mutex);
  if (!state().conversion) return false;
  // A null error still consumes the fault.
  if (error) *error = *state().conversion;
  state().conversion.reset();
  return true;
}
// status must be non-null, and is written only when the result is true.
bool takeEngineStartFault(ca::OSStatus* status) {
  if (!gArmed.load(std::memory_order_relaxed)) return false;
  std::lock_guard lock(state().mutex);
  if (!state().engineStart) return false;
  *status = *state().engineStart;
  state().engineStart.reset();
  return true;
}
bool takeSetDeviceIDFault(ca::OSStatus* status) {
  if (!gArmed.load(std::memory_order_relaxed)) return false;
  std::lock_guard lock(state().mutex);
  if (!state().setDeviceID) return false;
  *status = *state().setDeviceID;
  state().setDeviceID.reset();
  return true;
}
bool mixerHasOutputVolumeParameter() {
  std::lock_guard lock(state().mutex);
  return state().mixerVolume;
}
}  // namespace detail

}  // namespace av
