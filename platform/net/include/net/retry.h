// When a failed delivery is tried again, shared by every client that sends over HttpsClient.
//
//   delivered  2xx
//   retry      any error (refused, TLS, time-out, aborted, too large, transport), 408, 429, 5xx
//   drop       every other status: the server will not take this request, so its data goes
//
// A retry waits Backoff::next(): 1 s, doubling up to 60 s, and never less than the server's
// Retry-After (capped at kMaxRetryAfter, so a hostile or broken server cannot park a client for
// days). A delivery resets the backoff.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "net/https_client.h"

namespace net {

using WallTime = std::chrono::system_clock::time_point;

enum class Disposition { delivered, retry, drop };
const char* dispositionName(Disposition d) noexcept;
Disposition classify(const Result& result);

inline constexpr std::chrono::seconds kMaxRetryAfter{3600};

// Parses a Retry-After value: delta-seconds, or an HTTP-date in any of the three forms HTTP/1.1
// allows (IMF-fixdate, RFC 850, asctime), read against `now`. A date in the past gives 0.
// Surrounding spaces and tabs are ignored; anything else malformed gives nothing. Huge
// delta-seconds saturate rather than overflow. Never throws, for any bytes.
std::optional<std::chrono::seconds> parseRetryAfter(std::string_view value, WallTime now);

class Backoff {
 public:
  explicit Backoff(std::chrono::milliseconds initial = std::chrono::seconds(1),
                   std::chrono::milliseconds maximum = std::chrono::seconds(60))
      : initial_(initial), maximum_(maximum), next_(initial) {}

  // The wait before the next attempt; the one after it doubles, up to the maximum.
  std::chrono::milliseconds next(std::optional<std::chrono::seconds> retryAfter = std::nullopt);
  // After a failed `result`: reads its Retry-After (for 429 and 503 answers) against `now`.
  std::chrono::milliseconds next(const Result& result, WallTime now);
  void reset() { next_ = initial_; }

 private:
  std::chrono::milliseconds initial_, maximum_, next_;
};

}  // namespace net
