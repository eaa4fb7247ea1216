/*
 * Keeps setup's two progress flags in user defaults and holds no copy of its own, so each check by
 * the coordinator asks the store again.
 */
#include "Setup/LiveSetupPersistence.h"

#include "foundation/user_defaults.h"

namespace marlo {

bool UserDefaultsLiveSetupPersistence::isSetupCompleted() const {
  return userDefaults_.boolean(kSetupCompletedDefaultsKey).value_or(false);
}

void UserDefaultsLiveSetupPersistence::setSetupCompleted(bool completed) {
  userDefaults_.set(kSetupCompletedDefaultsKey, completed);
}

bool UserDefaultsLiveSetupPersistence::isSystemAudioCompleted() const {
  // With nothing stored, setup begins at the permission step.
  return userDefaults_.boolean(kSetupSystemAudioDefaultsKey).value_or(false);
}

void UserDefaultsLiveSetupPersistence::setSystemAudioCompleted(bool completed) {
  userDefaults_.set(kSetupSystemAudioDefaultsKey, completed);
}

}  // namespace marlo
