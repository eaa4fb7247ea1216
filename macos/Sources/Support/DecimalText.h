// Numbers written as text for telemetry contexts and tags: the same rule wherever the engine or
// the telemetry facade writes a fractional value, so one value always reads the same.
#pragma once

#include <string>

namespace marlo {

// The shortest decimal text that reads back as exactly `value`, in fixed notation (never an
// exponent), always with a fraction part: 12 -> "12.0", 0.875 -> "0.875", -3 -> "-3.0",
// 1e21 -> "1000000000000000000000.0", 0.1 -> "0.1". Not-a-number and the infinities, which are
// not numbers to read back, are written "nan", "inf" and "-inf". Pure; never throws but
// std::bad_alloc.
std::string decimalTextWithFraction(double value);

}  // namespace marlo
