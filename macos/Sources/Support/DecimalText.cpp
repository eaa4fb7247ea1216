#include "Support/DecimalText.h"

#include <charconv>
#include <cmath>

namespace marlo {

std::string decimalTextWithFraction(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // Fixed notation of the largest double has 309 digits; of the smallest subnormal, "0." and
  // 323 zeros before its one significant digit.
  char buffer[400];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  std::string text(buffer, result.ptr);
  if (text.find('.') == std::string::npos) text += ".0";
  return text;
}

}  // namespace marlo
