// The retry policy shared by every sender: which outcomes are tried again, how long to wait,
// and the Retry-After parser.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "net/retry.h"

using namespace std::chrono;
using net::parseRetryAfter;

namespace {
const net::WallTime kNow = sys_days(year(2026) / January / 1);  // a Thursday, 00:00:00 UTC

net::Result answer(long status, net::Headers headers = {}) {
  net::Result r;
  r.response = net::Response{status, std::move(headers), {}};
  return r;
}
}  // namespace

TEST(RetryAfter, ParsesDeltaSecondsAndTheThreeDateForms) {
  struct Case {
    const char* value;
    std::optional<long long> seconds;
  };
  const Case cases[] = {
      {"120", 120},
      {" 5\t", 5},
      {"0", 0},
      {"99999999999999999999999999", 1'000'000'000},  // saturates, no overflow
      {"Thu, 01 Jan 2026 00:01:40 GMT", 100},          // IMF-fixdate
      {"Thursday, 01-Jan-26 00:00:10 GMT", 10},        // RFC 850
      {"Thu Jan  1 00:00:30 2026", 30},                // asctime, day padded with a space
      {"Sun, 06 Nov 1994 08:49:37 GMT", 0},            // in the past
      {"Sunday, 06-Nov-94 08:49:37 GMT", 0},           // "94" is 1994, not 2094
      {"Fri, 31 Dec 9999 23:59:59 GMT", 251'635'075'199LL},  // far future, no overflow
      {"", std::nullopt},
      {"-1", std::nullopt},
      {"1.5", std::nullopt},
      {"12 s", std::nullopt},
      {"Thu, 32 Jan 2026 00:00:00 GMT", std::nullopt},
      {"Sun, 29 Feb 2026 00:00:00 GMT", std::nullopt},  // not a leap year
      {"Thu, 01 Jan 2026 24:00:00 GMT", std::nullopt},
      {"Thu, 01 Jan 2026 00:00:00 UTC", std::nullopt},
      {"Thu, 1 Jan 2026 00:00:00 GMT", std::nullopt},
      {"Thu, 01 Jan 2026 00:00:00 GMT trailing", std::nullopt},
      {"Thu Jan 1 00:00:30 2026", std::nullopt},
      {"Xyz, 01 Jan 2026 00:00:00 GMT", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = parseRetryAfter(c.value, kNow);
    if (c.seconds) {
      ASSERT_TRUE(got.has_value()) << c.value;
      EXPECT_EQ(got->count(), *c.seconds) << c.value;
    } else {
      EXPECT_FALSE(got.has_value()) << c.value;
    }
  }
}

TEST(RetryPolicy, ClassifiesOutcomes) {
  using D = net::Disposition;
  net::Result failed;
  failed.error = {net::ErrorKind::refused, "down"};
  EXPECT_EQ(net::classify(failed), D::retry);
  const std::pair<long, D> cases[] = {{200, D::delivered}, {204, D::delivered}, {408, D::retry}, {429, D::retry},
                                      {500, D::retry},     {503, D::retry},     {599, D::retry}, {400, D::drop},
                                      {401, D::drop},      {404, D::drop},      {413, D::drop},  {301, D::drop}};
  for (const auto& [status, want] : cases) EXPECT_EQ(net::classify(answer(status)), want) << status;
}

TEST(RetryPolicy, BackoffDoublesToAMinuteAndHonoursRetryAfter) {
  net::Backoff backoff;
  std::vector<long long> waits;
  for (int i = 0; i < 8; ++i) waits.push_back(duration_cast<seconds>(backoff.next()).count());
  EXPECT_THAT(waits, testing::ElementsAre(1, 2, 4, 8, 16, 32, 60, 60));

  backoff.reset();
  EXPECT_EQ(backoff.next(answer(503, {{"retry-after", "120"}}), kNow), seconds(120));
  EXPECT_EQ(backoff.next(answer(429, {{"Retry-After", "1"}}), kNow), seconds(2));  // never below the backoff
  EXPECT_EQ(backoff.next(answer(429, {{"Retry-After", "999999"}}), kNow), net::kMaxRetryAfter);
  EXPECT_EQ(backoff.next(answer(500, {{"Retry-After", "300"}}), kNow), seconds(8));  // only 429 and 503 carry it
  EXPECT_EQ(backoff.next(answer(503, {{"Retry-After", "soon"}}), kNow), seconds(16));
}
