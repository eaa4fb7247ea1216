// Descriptions of process taps and of private aggregate devices over them.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "coreaudio/types.h"

namespace ca {

enum class CATapMuteBehavior {
  CATapUnmuted = 0,          // the tapped audio still reaches the output
  CATapMuted = 1,            // the tapped audio no longer reaches the output while the tap exists
  CATapMutedWhenTapped = 2,  // muted only while a device reads the tap
};

// What a process tap hears. With isExclusive the tap hears every process except `processes`;
// otherwise only `processes`. The tap's UID is `uuid` (a new upper-case UUID per description).
struct CATapDescription {
  std::string name;
  std::vector<AudioObjectID> processes;
  bool isExclusive = true;
  bool isMono = false;
  bool isMixdown = true;
  bool isPrivate = false;
  CATapMuteBehavior muteBehavior = CATapMuteBehavior::CATapUnmuted;
  std::string uuid;

  // A stereo mixdown of every process except the given process objects (an empty list taps all).
  static CATapDescription stereoGlobalTapButExcludeProcesses(std::vector<AudioObjectID> excluded);
};

// Keys of an aggregate device description (a JSON object with text keys):
//   { "name": text, "uid": text (required, unique), "private": bool, "tapautostart": bool,
//     "taps": [ { "uid": tap UID, "drift": bool } ] }
inline constexpr const char* kAudioAggregateDeviceNameKey = "name";
inline constexpr const char* kAudioAggregateDeviceUIDKey = "uid";
inline constexpr const char* kAudioAggregateDeviceIsPrivateKey = "private";
inline constexpr const char* kAudioAggregateDeviceTapAutoStartKey = "tapautostart";
inline constexpr const char* kAudioAggregateDeviceTapListKey = "taps";
inline constexpr const char* kAudioSubTapUIDKey = "uid";
inline constexpr const char* kAudioSubTapDriftCompensationKey = "drift";

using AggregateDeviceDescription = nlohmann::json;

// A new random UUID in its canonical upper-case text form.
std::string makeUUIDString();

}  // namespace ca
