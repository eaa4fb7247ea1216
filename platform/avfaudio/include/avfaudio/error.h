// The error value of the audio engine layer: what a failed call reports through its Error* out
// parameter (the layer throws nothing).
#pragma once

#include <cstdint>
#include <string>

#include "coreaudio/types.h"

namespace av {

inline constexpr const char* kOSStatusErrorDomain = "NSOSStatusErrorDomain";
inline constexpr const char* kAVFoundationErrorDomain = "AVFoundationErrorDomain";

struct Error {
  std::string domain;
  std::int64_t code = 0;
  std::string localizedDescription;

  // An OSStatus error: "The operation couldn’t be completed. (OSStatus error <status>.)".
  static Error osStatus(ca::OSStatus status);
};

// Stores `e` in *out when out is not null; returns false for convenient `return fail(...)`.
inline bool fail(Error* out, Error e) {
  if (out) *out = std::move(e);
  return false;
}

}  // namespace av
