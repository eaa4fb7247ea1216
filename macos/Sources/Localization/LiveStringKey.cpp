/*
 * Finds a key by its table text, scanning kLiveStringKeys from the start.
 */
#include "Localization/LiveStringKey.h"

namespace marlo {

std::optional<LiveStringKey> liveStringKey(std::string_view raw) {
  for (const auto& info : kLiveStringKeys)
    if (info.rawValue == raw) return info.key;
  return std::nullopt;
}

}  // namespace marlo
