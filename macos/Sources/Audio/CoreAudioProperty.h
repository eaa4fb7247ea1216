// Reading one Core Audio property of a fixed-size type or a string, for the capture, the route
// and the permission probe. Each caller turns a failed status into its own error text.
//
// A read that fills fewer bytes than the type holds counts as kAudioHardwareBadPropertySizeError,
// so a caller never uses a partly written value. Callable from any thread but a real-time one
// (the backend takes locks).
#pragma once

#include <cstdint>
#include <string>

#include "coreaudio/hardware.h"
#include "coreaudio/types.h"

namespace marlo::coreaudio {

inline ca::AudioObjectPropertyAddress mainAddress(ca::AudioObjectPropertySelector selector,
                                                  ca::AudioObjectPropertyScope scope = ca::kAudioObjectPropertyScopeGlobal) {
  return ca::AudioObjectPropertyAddress{selector, scope, ca::kAudioObjectPropertyElementMain};
}

template <class T>
ca::OSStatus readValue(ca::AudioObjectID object, const ca::AudioObjectPropertyAddress& address, T* out,
                       std::uint32_t qualifierSize = 0, const void* qualifier = nullptr) {
  T value{};
  std::uint32_t size = sizeof(T);
  const ca::OSStatus status = ca::AudioObjectGetPropertyData(object, &address, qualifierSize, qualifier, &size, &value);
  if (status != ca::kAudioHardwareNoError) return status;
  if (size != sizeof(T)) return ca::kAudioHardwareBadPropertySizeError;
  *out = value;
  return ca::kAudioHardwareNoError;
}

// A string property as the reference the HAL gives (which may be null).
inline ca::OSStatus readString(ca::AudioObjectID object, const ca::AudioObjectPropertyAddress& address, ca::StringRef* out) {
  return readValue(object, address, out);
}

// A selector as the unsigned decimal number that operation texts carry ('nsrt' is 1853059700).
inline std::string selectorText(ca::AudioObjectPropertySelector selector) { return std::to_string(selector); }

}  // namespace marlo::coreaudio
