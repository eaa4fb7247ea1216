/*
 * Stores the separation type as its raw value; load tests for karaoke alone, so a newly added type
 * would need its own test to survive a reload.
 */
#include "Models/LiveSeparationTypeRepository.h"

#include <string>

#include "foundation/user_defaults.h"

namespace marlo {

LiveSeparationType LiveSeparationTypeRepository::load() const {
  const auto stored = userDefaults_->string(kSeparationTypeDefaultsKey);
  if (stored && *stored == rawValue(LiveSeparationType::karaoke)) return LiveSeparationType::karaoke;
  return LiveSeparationType::fourStems;
}

void LiveSeparationTypeRepository::save(LiveSeparationType type) const {
  userDefaults_->set(kSeparationTypeDefaultsKey, std::string(rawValue(type)));
}

}  // namespace marlo
