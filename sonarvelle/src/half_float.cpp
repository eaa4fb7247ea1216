/*
 * Converts between binary32 and binary16 by taking sign, exponent and mantissa apart as integers,
 * so no result depends on the thread's rounding mode or flush-to-zero setting. The exponent
 * biases, 127 and 15, differ by 112, which sets the range tests and the rebasing in both
 * directions. The array overloads apply the scalar ones element by element.
 */
#include "half_float.h"

#include <cstring>

namespace sv {

std::uint16_t floatToHalf(float value) {
  std::uint32_t u;
  std::memcpy(&u, &value, 4);
  const auto sign = static_cast<std::uint16_t>((u >> 16) & 0x8000u);
  const std::uint32_t e = (u >> 23) & 0xffu;
  const std::uint32_t m = u & 0x7fffffu;
  if (e == 255) {
    if (m == 0) return sign | 0x7c00u;
    const std::uint32_t payload = m >> 13;
    // A NaN whose payload sat only in the 13 dropped bits would become an infinity, so it gets
    // payload 1.
    return static_cast<std::uint16_t>(sign | 0x7c00u | (payload ? payload : 1u));
  }
  if (e >= 143) return sign | 0x7c00u;
  if (e >= 113) return static_cast<std::uint16_t>(sign | ((e - 112) << 10) | (m >> 13));
  // These values lie below 2^-25. At e = 102, m = 0 is the exact tie and rounds to 0, while a
  // larger m gives 1.
  if (e <= 101) return sign;
  // Subnormal half: the mantissa with its hidden bit, in units of 2^-24.
  const std::uint32_t shift = 126 - e;  // 14 .. 24
  const std::uint32_t mantissa = m | 0x800000u;
  std::uint32_t q = mantissa >> shift;
  const std::uint32_t rest = mantissa & ((1u << shift) - 1);
  const std::uint32_t half = 1u << (shift - 1);
  if (rest > half || (rest == half && (q & 1u))) ++q;  // may carry into the smallest normal
  return static_cast<std::uint16_t>(sign | q);
}

float halfToFloat(std::uint16_t h) {
  const std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000u) << 16;
  const std::uint32_t e = (h >> 10) & 0x1fu;
  std::uint32_t m = h & 0x3ffu;
  std::uint32_t u;
  if (e == 0x1f) {
    u = sign | 0x7f800000u | (m << 13);
  } else if (e != 0) {
    u = sign | ((e + 112) << 23) | (m << 13);
  } else if (m == 0) {
    u = sign;
  } else {
    // Subnormal: normalise into a float exponent.
    std::uint32_t exponent = 113;
    // Ends because m is non-zero; h = 1 shifts ten times, reaching exponent 103, which is 2^-24.
    while (!(m & 0x400u)) {
      m <<= 1;
      --exponent;
    }
    u = sign | (exponent << 23) | ((m & 0x3ffu) << 13);
  }
  float f;
  std::memcpy(&f, &u, 4);
  return f;
}

void floatToHalf(const float* in, std::uint16_t* out, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) out[i] = floatToHalf(in[i]);
}

void halfToFloat(const std::uint16_t* in, float* out, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) out[i] = halfToFloat(in[i]);
}

}  // namespace sv
