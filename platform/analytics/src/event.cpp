/*
 * Cleans event properties, converts wall-clock times to and from a fixed 24-character UTC text,
 * and builds the JSON body of a batch. The formatter and the parser share one layout, so times
 * written for years 1970 to 2261 can be read back to the millisecond. The functions hold no state
 * and can be called in any order.
 */
#include "analytics/event.h"

#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "foundation/text.h"
#include "json.h"

namespace analytics {

Properties normalized(const Properties& properties) {
  Properties out;
  for (const auto& [key, value] : properties) {
    if (const auto* d = std::get_if<double>(&value); d && !std::isfinite(*d)) continue;
    std::string k = foundation::isValidUtf8(key) ? key : foundation::replacingInvalidUtf8(key);
    if (const auto* s = std::get_if<std::string>(&value); s && !foundation::isValidUtf8(*s)) {
      out.emplace(std::move(k), foundation::replacingInvalidUtf8(*s));
    } else {
      out.emplace(std::move(k), value);
    }
  }
  return out;
}

std::string formatTimestamp(WallTime time) {
  using namespace std::chrono;
  // Rounding goes down, not toward zero, so the time of day stays non-negative before 1970: -1 ms
  // falls on 1969-12-31 and prints 23:59:59.999.
  const auto ms = floor<milliseconds>(time);
  const auto day = floor<days>(ms);
  const year_month_day ymd{day};
  const hh_mm_ss hms{ms - day};
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()), static_cast<int>(hms.subseconds().count()));
  return text;
}

std::optional<WallTime> parseTimestamp(std::string_view text) {
  using namespace std::chrono;
  // YYYY-MM-DDTHH:MM:SS.mmmZ
  if (text.size() != 24) return std::nullopt;
  // Accepts digits only, so signs and spaces fail. With at most four digits the int cannot
  // overflow.
  auto number = [&](std::size_t at, std::size_t n) -> std::optional<int> {
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) {
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
      v = v * 10 + (text[i] - '0');
    }
    return v;
  };
  if (text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':' || text[19] != '.' ||
      text[23] != 'Z')
    return std::nullopt;
  const auto y = number(0, 4), mo = number(5, 2), d = number(8, 2), h = number(11, 2), mi = number(14, 2),
             s = number(17, 2), ms = number(20, 3);
  if (!y || !mo || !d || !h || !mi || !s || !ms || *h > 23 || *mi > 59 || *s > 59) return std::nullopt;
  // The clock counts nanoseconds in 64 bits: about 292 years either side of 1970. Earlier times
  // never come from this program.
  if (*y < 1970 || *y > 2261) return std::nullopt;
  const year_month_day ymd{year{*y}, month{static_cast<unsigned>(*mo)}, day{static_cast<unsigned>(*d)}};
  // Catches days the month lacks: 2023-02-29 is refused, 2024-02-29 passes.
  if (!ymd.ok()) return std::nullopt;
  return WallTime(sys_days(ymd).time_since_epoch() + hours(*h) + minutes(*mi) + seconds(*s) + milliseconds(*ms));
}

std::string encodeBatch(const std::string& apiKey, WallTime sentAt, const std::vector<Event>& events) {
  nlohmann::json body = nlohmann::json::object();
  body["api_key"] = apiKey;
  body["sent_at"] = formatTimestamp(sentAt);
  // Set to an array before the loop, so an empty event list is written as [] and not null.
  auto& batch = body["batch"] = nlohmann::json::array();
  for (const auto& e : events) batch.push_back(detail::toJson(e));
  return detail::dump(body);
}

}  // namespace analytics
