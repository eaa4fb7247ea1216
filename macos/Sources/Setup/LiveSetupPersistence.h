// First-run setup's two remembered flags.
//
//   isSetupCompleted        "com.marlo.live.setup.completed.v1"      setup was completed
//   isSystemAudioCompleted  "com.marlo.live.setup.system-audio.v1"   the permission was granted
//
// Stored as booleans in user defaults; a missing key, or one holding anything but a boolean,
// reads as false. Main thread only.
#pragma once

namespace foundation {
class UserDefaults;
}

namespace marlo {

inline constexpr const char* kSetupCompletedDefaultsKey = "com.marlo.live.setup.completed.v1";
inline constexpr const char* kSetupSystemAudioDefaultsKey = "com.marlo.live.setup.system-audio.v1";

class LiveSetupPersisting {
 public:
  virtual ~LiveSetupPersisting() = default;
  virtual bool isSetupCompleted() const = 0;
  virtual void setSetupCompleted(bool completed) = 0;
  virtual bool isSystemAudioCompleted() const = 0;
  virtual void setSystemAudioCompleted(bool completed) = 0;
};

class UserDefaultsLiveSetupPersistence final : public LiveSetupPersisting {
 public:
  // `userDefaults` (the standard store in the application) outlives the persistence.
  explicit UserDefaultsLiveSetupPersistence(foundation::UserDefaults& userDefaults) : userDefaults_(userDefaults) {}

  bool isSetupCompleted() const override;
  void setSetupCompleted(bool completed) override;
  bool isSystemAudioCompleted() const override;
  void setSystemAudioCompleted(bool completed) override;

 private:
  foundation::UserDefaults& userDefaults_;
};

}  // namespace marlo
