// The user's analytics choice, persisted as its raw value under
// "com.marlo.live.analytics-consent.v1". Any other stored text reads as undecided.
#pragma once

#include <array>

#include "Models/EnumTable.h"

namespace marlo {

enum class LiveAnalyticsSharingChoice { undecided, allowed, declined };

template <>
struct EnumTraits<LiveAnalyticsSharingChoice> {
  static constexpr bool hasRawValues = true;
  static constexpr std::array cases{
      EnumCase{LiveAnalyticsSharingChoice::undecided, "undecided"},
      EnumCase{LiveAnalyticsSharingChoice::allowed, "allowed"},
      EnumCase{LiveAnalyticsSharingChoice::declined, "declined"},
  };
};
static_assert(enumTableIsInOrder<LiveAnalyticsSharingChoice>());

}  // namespace marlo
