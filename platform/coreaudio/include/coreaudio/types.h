// The audio HAL's vocabulary: object IDs, property addresses, statuses, stream descriptions,
// buffer lists, time stamps, IO procedures, string references and listener blocks.
//
// These are our own definitions, shaped by what the audio layers call. Values that cross the
// interface as raw bytes (AudioStreamBasicDescription, AudioTimeStamp, integer and float
// properties) are plain data; strings and listeners are reference-counted handles.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

namespace ca {

using AudioObjectID = std::uint32_t;
using OSStatus = std::int32_t;
using AudioObjectPropertySelector = std::uint32_t;
using AudioObjectPropertyScope = std::uint32_t;
using AudioObjectPropertyElement = std::uint32_t;
using AudioFormatID = std::uint32_t;
using AudioFormatFlags = std::uint32_t;

// A four-character code as the big-endian 32-bit value the HAL uses ('nsrt' == 1853059700).
constexpr std::uint32_t fourcc(const char (&code)[5]) {
  return (static_cast<std::uint32_t>(static_cast<unsigned char>(code[0])) << 24) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(code[1])) << 16) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(code[2])) << 8) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(code[3]));
}

inline constexpr AudioObjectID kAudioObjectUnknown = 0;
inline constexpr AudioObjectID kAudioObjectSystemObject = 1;

// Statuses. 0 is success; the others are the HAL's error codes.
inline constexpr OSStatus kAudioHardwareNoError = 0;
inline constexpr OSStatus kAudio_ParamError = -50;
inline constexpr OSStatus kAudioUnitErr_TooManyFramesToProcess = -10874;
inline constexpr OSStatus kAudioHardwareNotRunningError = static_cast<OSStatus>(fourcc("stop"));
inline constexpr OSStatus kAudioHardwareUnspecifiedError = static_cast<OSStatus>(fourcc("what"));
inline constexpr OSStatus kAudioHardwareUnknownPropertyError = static_cast<OSStatus>(fourcc("who?"));
inline constexpr OSStatus kAudioHardwareBadPropertySizeError = static_cast<OSStatus>(fourcc("!siz"));
inline constexpr OSStatus kAudioHardwareIllegalOperationError = static_cast<OSStatus>(fourcc("nope"));
inline constexpr OSStatus kAudioHardwareBadObjectError = static_cast<OSStatus>(fourcc("!obj"));
inline constexpr OSStatus kAudioHardwareBadDeviceError = static_cast<OSStatus>(fourcc("!dev"));
inline constexpr OSStatus kAudioHardwareNotReadyError = static_cast<OSStatus>(fourcc("nrdy"));  // 1852990585
inline constexpr OSStatus kAudioDevicePermissionsError = static_cast<OSStatus>(fourcc("!hog"));  // 560492391

// Scopes and the main element.
inline constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeGlobal = fourcc("glob");
inline constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeInput = fourcc("inpt");
inline constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeOutput = fourcc("outp");
inline constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeWildcard = fourcc("****");
inline constexpr AudioObjectPropertyElement kAudioObjectPropertyElementMain = 0;
inline constexpr AudioObjectPropertyElement kAudioObjectPropertyElementWildcard = 0xFFFFFFFFu;
inline constexpr AudioObjectPropertySelector kAudioObjectPropertySelectorWildcard = fourcc("****");

// Selectors. Data types in brackets; "string" is a StringRef (see below).
// System object:
inline constexpr AudioObjectPropertySelector kAudioHardwarePropertyDefaultOutputDevice = fourcc("dOut");  // [u32]
// [u32], qualifier: the process ID (i32); 0 when the process has no audio object.
inline constexpr AudioObjectPropertySelector kAudioHardwarePropertyTranslatePIDToProcessObject = fourcc("id2p");
// Process taps:
inline constexpr AudioObjectPropertySelector kAudioTapPropertyFormat = fourcc("tfmt");  // [AudioStreamBasicDescription]
inline constexpr AudioObjectPropertySelector kAudioTapPropertyUID = fourcc("tuid");     // [string]
// Devices (output devices and aggregate devices):
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyDeviceIsAlive = fourcc("livn");       // [u32]
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyNominalSampleRate = fourcc("nsrt");  // [f64]
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyDeviceUID = fourcc("uid ");          // [string]
inline constexpr AudioObjectPropertySelector kAudioObjectPropertyName = fourcc("lnam");               // [string]
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyBufferFrameSize = fourcc("fsiz");    // [u32]
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyLatency = fourcc("ltnc");            // [u32] output scope
inline constexpr AudioObjectPropertySelector kAudioDevicePropertySafetyOffset = fourcc("saft");       // [u32] output scope
// [AudioBufferList with null data: one buffer per stream, its channel count] output or input scope.
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyStreamConfiguration = fourcc("slay");

struct AudioObjectPropertyAddress {
  AudioObjectPropertySelector mSelector = 0;
  AudioObjectPropertyScope mScope = kAudioObjectPropertyScopeGlobal;
  AudioObjectPropertyElement mElement = kAudioObjectPropertyElementMain;
  bool operator==(const AudioObjectPropertyAddress&) const = default;
};

// Stream descriptions.
inline constexpr AudioFormatID kAudioFormatLinearPCM = fourcc("lpcm");
inline constexpr AudioFormatFlags kAudioFormatFlagIsFloat = 1u << 0;
inline constexpr AudioFormatFlags kAudioFormatFlagIsBigEndian = 1u << 1;
inline constexpr AudioFormatFlags kAudioFormatFlagIsSignedInteger = 1u << 2;
inline constexpr AudioFormatFlags kAudioFormatFlagIsPacked = 1u << 3;
inline constexpr AudioFormatFlags kAudioFormatFlagIsNonInterleaved = 1u << 5;

struct AudioStreamBasicDescription {
  double mSampleRate = 0;
  AudioFormatID mFormatID = 0;
  AudioFormatFlags mFormatFlags = 0;
  std::uint32_t mBytesPerPacket = 0;
  std::uint32_t mFramesPerPacket = 0;
  std::uint32_t mBytesPerFrame = 0;
  std::uint32_t mChannelsPerFrame = 0;
  std::uint32_t mBitsPerChannel = 0;
  std::uint32_t mReserved = 0;
};
static_assert(sizeof(AudioStreamBasicDescription) == 40);

// Packed 32-bit float PCM, interleaved or not (one channel per buffer then).
AudioStreamBasicDescription makeFloatStreamDescription(double sampleRate, std::uint32_t channels, bool interleaved);

// Buffers. A list holds at most kAudioBufferListCapacity buffers; mNumberBuffers says how many
// are in use. mDataByteSize counts the bytes of mData that hold samples.
struct AudioBuffer {
  std::uint32_t mNumberChannels = 0;
  std::uint32_t mDataByteSize = 0;
  void* mData = nullptr;
};

inline constexpr std::uint32_t kAudioBufferListCapacity = 16;

struct AudioBufferList {
  std::uint32_t mNumberBuffers = 0;
  AudioBuffer mBuffers[kAudioBufferListCapacity] = {};
};

// Time stamps. mHostTime is in host ticks (see hardware.h for the conversion to nanoseconds).
inline constexpr std::uint32_t kAudioTimeStampSampleTimeValid = 1u << 0;
inline constexpr std::uint32_t kAudioTimeStampHostTimeValid = 1u << 1;
inline constexpr std::uint32_t kAudioTimeStampRateScalarValid = 1u << 2;

struct AudioTimeStamp {
  double mSampleTime = 0;
  std::uint64_t mHostTime = 0;
  double mRateScalar = 0;
  std::uint32_t mFlags = 0;
};

// An IO procedure. Runs on the device's IO thread; must not block, allocate or take locks a
// non-real-time thread may hold. For an output device inInputData is an empty list and
// outOutputData holds zeroed interleaved float frames to fill; for an aggregate device over a
// tap, inInputData holds the captured frames and outOutputData is an empty list.
using AudioDeviceIOProc = OSStatus (*)(AudioObjectID inDevice, const AudioTimeStamp* inNow,
                                       const AudioBufferList* inInputData, const AudioTimeStamp* inInputTime,
                                       AudioBufferList* outOutputData, const AudioTimeStamp* inOutputTime,
                                       void* inClientData);
struct OpaqueAudioDeviceIOProcID;
using AudioDeviceIOProcID = OpaqueAudioDeviceIOProcID*;  // null: none

// A reference to an immutable string. A null reference is not the same as an empty string:
// string properties may come back null. For string properties the caller passes a StringRef*
// as the property data and sizeof(StringRef) as its size.
class StringRef {
 public:
  StringRef() = default;
  explicit StringRef(std::string text) : text_(std::make_shared<const std::string>(std::move(text))) {}
  bool isNull() const { return text_ == nullptr; }
  // Empty for a null reference.
  const std::string& str() const;

 private:
  std::shared_ptr<const std::string> text_;
};

// A property listener. The block's identity (the shared pointer) is what removal matches, so
// keep the very block that was added to remove it.
using AudioObjectPropertyListenerFunction =
    std::function<void(std::uint32_t inNumberAddresses, const AudioObjectPropertyAddress* inAddresses)>;
using AudioObjectPropertyListenerBlock = std::shared_ptr<const AudioObjectPropertyListenerFunction>;

inline AudioObjectPropertyListenerBlock makePropertyListenerBlock(AudioObjectPropertyListenerFunction f) {
  return std::make_shared<const AudioObjectPropertyListenerFunction>(std::move(f));
}

}  // namespace ca
