// IEEE 754 binary16 conversions as the separator's half-precision models expect them.
//
// floatToHalf truncates normal numbers (the 13 low mantissa bits are dropped, so 1.000732421875
// becomes 1.0 and 65535 becomes 65504 instead of overflowing), rounds only subnormal results
// (to nearest, ties to even), flushes what lies below half the smallest subnormal to a signed
// zero, turns every float exponent past the half range into a signed infinity and keeps NaNs
// NaN. Hardware conversion (F16C) rounds normals to nearest, so it must not replace this.
// halfToFloat is exact.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sv {

std::uint16_t floatToHalf(float value);
float halfToFloat(std::uint16_t half);

void floatToHalf(const float* in, std::uint16_t* out, std::size_t count);
void halfToFloat(const std::uint16_t* in, float* out, std::size_t count);

}  // namespace sv
