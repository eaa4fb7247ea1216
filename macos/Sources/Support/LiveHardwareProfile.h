// The machine in coarse terms, for analytics properties and telemetry tags: architecture, a chip
// family and class read from the processor's brand text, the logical processor count and the
// memory in whole gigabytes. Analytics and telemetry each build one when they start; nothing
// caches it.
//
// Everything here is pure except current(), which reads the machine. Nothing throws but
// std::bad_alloc.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "Support/LiveAnalyticsValue.h"

namespace marlo {

struct LiveChipClassification {
  std::string family;
  std::string chipClass;
  bool operator==(const LiveChipClassification&) const = default;
};

struct LiveHardwareProfile {
  // The executable is built for x86-64 only.
  static constexpr std::string_view kArchitecture = "x86_64";

  std::string architecture;
  std::string chipFamily;
  std::string chipClass;
  std::int64_t logicalProcessorCount = 0;
  std::int64_t memoryGigabytes = 0;

  bool operator==(const LiveHardwareProfile&) const = default;

  // This machine: the brand from /proc/cpuinfo, the configured processors, the physical memory.
  static LiveHardwareProfile current();
  // A profile from its raw readings (brand as decoded text, memory in bytes).
  static LiveHardwareProfile make(const std::optional<std::string>& brand, std::string_view architecture,
                                  std::uint64_t processorCount, std::uint64_t memoryBytes);

  // The brand of a /proc/cpuinfo text: the first "model name" value, invalid UTF-8 replaced by
  // U+FFFD. Nothing without such a line; "" when the value is blank.
  static std::optional<std::string> processorBrand(std::string_view cpuinfo);

  // Lower-cases the brand (none counts as "") and tests substrings in order, the first hit
  // deciding:
  //   "arm64"   family: "apple m1".."apple m4" -> "m1".."m4", else "apple_silicon_unknown";
  //             class, independently: "ultra", "max", "pro", else "base".
  //   "x86_64"  family: "amd" when the brand names AMD, else "intel";
  //             class: "xeon" -> "xeon", "i9" -> "core_i9", "i7", "i5", "i3" likewise, else "other".
  //   anything else (compared case-sensitively): "unknown" and "unknown".
  static LiveChipClassification classifyChip(const std::optional<std::string>& brand, std::string_view architecture);

  // bytes × 2^-30 rounded to the nearest integer, halves away from zero.
  static std::int64_t memoryGigabytesOf(std::uint64_t bytes);

  // "hardware_architecture", "hardware_chip_family", "hardware_chip_class" as texts;
  // "hardware_logical_processor_count" and "hardware_memory_gb" as integers.
  LiveAnalyticsProperties analyticsProperties() const;
};

}  // namespace marlo
