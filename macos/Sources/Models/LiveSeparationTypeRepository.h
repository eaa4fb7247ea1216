// The user's persisted separation type, under "com.marlo.live.separation-type". The store uses
// this repository to read and write the key; nothing else touches it.
//
// A value holding a reference to the user-defaults store, which must outlive it. Used on the
// main thread.
#pragma once

#include "Models/LiveStem.h"

namespace foundation {
class UserDefaults;
}

namespace marlo {

inline constexpr const char* kSeparationTypeDefaultsKey = "com.marlo.live.separation-type";

class LiveSeparationTypeRepository {
 public:
  explicit LiveSeparationTypeRepository(foundation::UserDefaults& userDefaults) : userDefaults_(&userDefaults) {}

  // Exactly "karaoke" gives karaoke; "four_stems", any other text, a value of another kind or
  // no value gives four stems.
  LiveSeparationType load() const;
  // Writes the type's raw value, replacing what was there.
  void save(LiveSeparationType type) const;

  foundation::UserDefaults& userDefaults() const { return *userDefaults_; }

 private:
  foundation::UserDefaults* userDefaults_;
};

}  // namespace marlo
