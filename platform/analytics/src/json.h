// The JSON form of an event, shared by the batch encoder and the spool.
#pragma once

#include <cmath>
#include <nlohmann/json.hpp>
#include <string>

#include "analytics/event.h"

namespace analytics::detail {

inline nlohmann::json toJson(const Properties& properties) {
  nlohmann::json out = nlohmann::json::object();
  for (const auto& entry : properties) {
    const std::string& key = entry.first;
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, double>) {
            if (!std::isfinite(v)) return;  // JSON has no NaN or infinity
          }
          out[key] = v;
        },
        entry.second);
  }
  return out;
}

inline nlohmann::json toJson(const Event& e) {
  return {{"uuid", e.uuid},
          {"event", e.name},
          {"distinct_id", e.distinctId},
          {"timestamp", formatTimestamp(e.timestamp)},
          {"properties", toJson(e.properties)}};
}

// Never throws on ill-formed UTF-8: it is written as U+FFFD.
inline std::string dump(const nlohmann::json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace analytics::detail
