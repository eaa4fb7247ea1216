/*
 * Converts a device's floating-point nominal rate to a whole 32-bit rate, refusing values that
 * cannot be represented.
 */
#include "Audio/OutputDeviceDescriptor.h"

#include <cmath>
#include <limits>

namespace marlo {

std::optional<std::uint32_t> OutputDeviceDescriptor::describedSampleRate(double nominalSampleRate) {
  if (!std::isfinite(nominalSampleRate)) return std::nullopt;
  const double rounded = std::round(nominalSampleRate);  // halves away from zero
  // Must precede the cast, which is undefined for out-of-range values.
  if (rounded > static_cast<double>(std::numeric_limits<std::uint32_t>::max())) return std::nullopt;
  if (rounded < 1.0) return 1u;
  return static_cast<std::uint32_t>(rounded);
}

}  // namespace marlo
