// The value of one analytics property: a text, an integer, a number or a flag. Property maps
// are sent as JSON objects, each value with its own JSON type.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <variant>

namespace marlo {

using LiveAnalyticsValue = std::variant<std::string, std::int64_t, double, bool>;
using LiveAnalyticsProperties = std::map<std::string, LiveAnalyticsValue>;

}  // namespace marlo
