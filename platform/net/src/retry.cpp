/*
 * Sorts the outcome of an HTTP request into delivered, retry or drop, and works out how long to
 * wait before the next attempt. The wait comes from a doubling delay, which a Retry-After header
 * can lengthen on status 429 or 503. That header is read as a count of seconds or as one of three
 * date forms. Each date parser walks the text with a cursor and hands the fields to one shared
 * function that checks them and builds the time point.
 */
#include "net/retry.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace net {
namespace {

using std::chrono::seconds;
constexpr std::int64_t kSaturate = 1'000'000'000;  // about 31 years, far past any cap

// `i` is the offset of the next unread character and never passes s.size(), so substr() cannot
// throw. A step that fails leaves `i` where it was, which lets a caller try another form at the
// same place.
struct Cursor {
  std::string_view s;
  std::size_t i = 0;

  bool literal(std::string_view lit) {
    if (s.substr(i, lit.size()) != lit) return false;
    i += lit.size();
    return true;
  }
  // Exactly `n` digits.
  std::optional<int> digits(std::size_t n) {
    if (i + n > s.size()) return std::nullopt;
    int v = 0;
    for (std::size_t k = 0; k < n; ++k) {
      const char c = s[i + k];
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + (c - '0');
    }
    i += n;
    return v;
  }
  // One of `names`; its index.
  template <std::size_t N>
  std::optional<int> oneOf(const std::array<std::string_view, N>& names) {
    for (std::size_t k = 0; k < N; ++k)
      if (literal(names[k])) return static_cast<int>(k);
    return std::nullopt;
  }
  bool done() const { return i == s.size(); }
};

constexpr std::array<std::string_view, 7> kDays = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 7> kLongDays = {"Monday", "Tuesday", "Wednesday", "Thursday",
                                                       "Friday", "Saturday", "Sunday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

struct Civil {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

// Seconds, not the wall clock's nanoseconds: a year such as 9999 does not fit those.
using Seconds = std::chrono::sys_seconds;

std::optional<Seconds> toTime(const Civil& c) {
  using namespace std::chrono;
  // Upper bounds are enough because digits() cannot yield a negative number. Second 60, a leap
  // second, is accepted and rolls over: 23:59:60 becomes 00:00:00 of the next day.
  if (c.hour > 23 || c.minute > 59 || c.second > 60) return std::nullopt;
  // `month` is the 0-based index from oneOf(), so Nov arrives as 10 and becomes 11. ok() then
  // refuses dates such as 30 Feb or day 0.
  const year_month_day ymd{year{c.year}, month{static_cast<unsigned>(c.month + 1)}, day{static_cast<unsigned>(c.day)}};
  if (!ymd.ok()) return std::nullopt;
  return Seconds(sys_days(ymd).time_since_epoch() + hours(c.hour) + minutes(c.minute) + seconds(c.second));
}

bool timeOfDay(Cursor& in, Civil& c) {
  auto h = in.digits(2);
  if (!h || !in.literal(":")) return false;
  auto m = in.digits(2);
  if (!m || !in.literal(":")) return false;
  auto s = in.digits(2);
  if (!s) return false;
  c.hour = *h, c.minute = *m, c.second = *s;
  return true;
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::optional<Seconds> imfFixdate(std::string_view text) {
  Cursor in{text};
  Civil c;
  if (!in.oneOf(kDays) || !in.literal(", ")) return std::nullopt;
  auto d = in.digits(2);
  if (!d || !in.literal(" ")) return std::nullopt;
  auto mo = in.oneOf(kMonths);
  if (!mo || !in.literal(" ")) return std::nullopt;
  auto y = in.digits(4);
  if (!y || !in.literal(" ") || !timeOfDay(in, c) || !in.literal(" GMT") || !in.done()) return std::nullopt;
  c.year = *y, c.month = *mo, c.day = *d;
  return toTime(c);
}

// "Sunday, 06-Nov-94 08:49:37 GMT"; a two-digit year more than 50 years ahead of `now` is in
// the previous century.
std::optional<Seconds> rfc850(std::string_view text, Seconds now) {
  Cursor in{text};
  Civil c;
  if (!in.oneOf(kLongDays) || !in.literal(", ")) return std::nullopt;
  auto d = in.digits(2);
  if (!d || !in.literal("-")) return std::nullopt;
  auto mo = in.oneOf(kMonths);
  if (!mo || !in.literal("-")) return std::nullopt;
  auto yy = in.digits(2);
  if (!yy || !in.literal(" ") || !timeOfDay(in, c) || !in.literal(" GMT") || !in.done()) return std::nullopt;
  const int nowYear = static_cast<int>(std::chrono::year_month_day(std::chrono::floor<std::chrono::days>(now)).year());
  // With `now` in 2024, "94" first gives 2094, which is past 2074 and so becomes 1994; "74" gives
  // 2074 and stays.
  int year = nowYear - nowYear % 100 + *yy;
  if (year > nowYear + 50) year -= 100;
  c.year = year, c.month = *mo, c.day = *d;
  return toTime(c);
}

// "Sun Nov  6 08:49:37 1994"
std::optional<Seconds> asctime(std::string_view text) {
  Cursor in{text};
  Civil c;
  if (!in.oneOf(kDays) || !in.literal(" ")) return std::nullopt;
  auto mo = in.oneOf(kMonths);
  if (!mo || !in.literal(" ")) return std::nullopt;
  std::optional<int> d;
  // The separator is already consumed, so a second space means a padded one-digit day, as in "Nov
  // 6"; otherwise two digits are required.
  if (in.literal(" ")) d = in.digits(1);
  else d = in.digits(2);
  if (!d || !in.literal(" ") || !timeOfDay(in, c) || !in.literal(" ")) return std::nullopt;
  auto y = in.digits(4);
  if (!y || !in.done()) return std::nullopt;
  c.year = *y, c.month = *mo, c.day = *d;
  return toTime(c);
}

}  // namespace

const char* dispositionName(Disposition d) noexcept {
  switch (d) {
    case Disposition::delivered: return "delivered";
    case Disposition::retry: return "retry";
    case Disposition::drop: return "drop";
  }
  return "retry";
}

// A missing response is retried like 408, 429 and 5xx. Whatever else is not 2xx, redirects
// included, is dropped.
Disposition classify(const Result& result) {
  if (!result) return Disposition::retry;
  const long status = result.response->status;
  if (status >= 200 && status < 300) return Disposition::delivered;
  if (status == 408 || status == 429 || (status >= 500 && status < 600)) return Disposition::retry;
  return Disposition::drop;
}

std::optional<seconds> parseRetryAfter(std::string_view value, WallTime now) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  // all_of() is true for an empty range, so without this check a blank header would read as 0
  // seconds.
  if (value.empty()) return std::nullopt;

  if (std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    std::int64_t v = 0;
    // Clamping at each digit keeps the product small: at most 1'000'000'000 * 10 + 9, which fits
    // in 64 bits however long the number is.
    for (char c : value) v = std::min<std::int64_t>(kSaturate, v * 10 + (c - '0'));
    return seconds(v);
  }

  // Rounding `now` down means the wait never ends before the given date: at 10.7 s, a date at 12 s
  // gives 2 s, not 1.
  const auto nowSeconds = std::chrono::floor<seconds>(now);
  std::optional<Seconds> at = imfFixdate(value);
  if (!at) at = rfc850(value, nowSeconds);
  if (!at) at = asctime(value);
  if (!at) return std::nullopt;
  if (*at <= nowSeconds) return seconds(0);
  return *at - nowSeconds;
}

std::chrono::milliseconds Backoff::next(std::optional<seconds> retryAfter) {
  auto wait = next_;
  next_ = std::min(maximum_, next_ * 2);
  // The server can lengthen the wait but not shorten it: with a 4 s delay, a Retry-After of 1 s
  // still waits 4 s. The doubling above goes ahead either way.
  if (retryAfter) wait = std::max<std::chrono::milliseconds>(wait, std::min(*retryAfter, kMaxRetryAfter));
  return wait;
}

// An absent or unreadable header leaves `retryAfter` empty, so the plain delay applies.
std::chrono::milliseconds Backoff::next(const Result& result, WallTime now) {
  std::optional<seconds> retryAfter;
  if (result && (result.response->status == 429 || result.response->status == 503))
    if (auto value = result.response->header("Retry-After")) retryAfter = parseRetryAfter(*value, now);
  return next(retryAfter);
}

}  // namespace net
