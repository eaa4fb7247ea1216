// The Retry-After parser on arbitrary header values.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "net/retry.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view value(reinterpret_cast<const char*>(data), size);
  // Retry-After may hold a date, which is measured against now, so a fixed now keeps each input's
  // result repeatable.
  const auto now = std::chrono::sys_days(std::chrono::year(2026) / 1 / 1);
  if (const auto wait = net::parseRetryAfter(value, now); wait && wait->count() < 0) std::abort();
  net::Backoff backoff;
  // The same bytes now arrive in a 503 answer, whose first wait must respect the cap.
  net::Result answer;
  answer.response = net::Response{503, {{"Retry-After", std::string(value)}}, {}};
  if (backoff.next(answer, now) > net::kMaxRetryAfter) std::abort();
  return 0;
}
