// The output device a route plays to, as the route facade reads it (the read order and checks
// belong to the route). The playback graph is configured with it; the engine keeps it for its
// latency figures and checks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace marlo {

struct OutputDeviceDescriptor {
  std::uint32_t id = 0;                   // the device's object ID
  std::string uid;                        // 'uid ', global
  std::string name;                       // 'lnam', global
  std::uint32_t sampleRate = 0;           // 'nsrt' (a double) through describedSampleRate()
  std::uint32_t bufferFrames = 0;         // 'fsiz', global
  std::uint32_t deviceLatencyFrames = 0;  // 'ltnc', output scope
  std::uint32_t safetyOffsetFrames = 0;   // 'saft', output scope
  bool operator==(const OutputDeviceDescriptor&) const = default;

  // The nominal rate rounded to the nearest whole number, halves away from zero, and at least
  // 1 (44,099.5 gives 44,100; 0.4 gives 1). Nothing for a rate that is not finite or rounds
  // above 32 bits: the route reports that as a failed read instead of describing a device.
  static std::optional<std::uint32_t> describedSampleRate(double nominalSampleRate);
};

}  // namespace marlo
