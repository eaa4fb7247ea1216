/*
 * Turns raw machine readings into coarse labels and counts. Data flows one way: current() takes
 * the readings, make() classifies the brand text and narrows the numbers, and
 * analyticsProperties() lays the finished profile out under fixed keys. Nothing is kept between
 * calls.
 */
#include "Support/LiveHardwareProfile.h"

#include <cmath>
#include <initializer_list>
#include <utility>

#include "foundation/process_info.h"
#include "foundation/text.h"

namespace marlo {
namespace {

using Rule = std::pair<std::string_view, std::string_view>;  // substring -> result

// Rule order is priority, so a brand holding two needles gets the earlier one's result. The search
// is case-sensitive, hence lower-case needles need text lower-cased beforehand. The returned view
// points into whatever the rules or the fallback point to; here those are string literals, which
// outlive the call.
std::string_view firstHit(std::string_view brand, std::initializer_list<Rule> rules, std::string_view otherwise) {
  for (const auto& [needle, result] : rules)
    if (brand.find(needle) != std::string_view::npos) return result;
  return otherwise;
}

std::optional<std::string> decoded(const std::optional<std::string>& raw) {
  if (!raw) return std::nullopt;
  return foundation::replacingInvalidUtf8(*raw);
}

// A plain cast of a count above INT64_MAX would turn negative; 2^63 becomes 2^63 - 1 instead.
std::int64_t clampedCount(std::uint64_t n) {
  return n > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(n);
}

}  // namespace

LiveHardwareProfile LiveHardwareProfile::current() {
  const auto& process = foundation::ProcessInfo::current();
  return make(decoded(process.processorBrand()), kArchitecture, process.processorCount(), process.physicalMemory());
}

LiveHardwareProfile LiveHardwareProfile::make(const std::optional<std::string>& brand, std::string_view architecture,
                                              std::uint64_t processorCount, std::uint64_t memoryBytes) {
  auto chip = classifyChip(brand, architecture);
  // Filled by position, so the order must follow the struct's declaration. Swapping two of the
  // three strings would still compile.
  return LiveHardwareProfile{std::string(architecture), std::move(chip.family), std::move(chip.chipClass),
                             clampedCount(processorCount), memoryGigabytesOf(memoryBytes)};
}

std::optional<std::string> LiveHardwareProfile::processorBrand(std::string_view cpuinfo) {
  return decoded(foundation::ProcessInfo::processorBrandFromCpuinfo(cpuinfo));
}

LiveChipClassification LiveHardwareProfile::classifyChip(const std::optional<std::string>& brand,
                                                         std::string_view architecture) {
  const std::string lowered = foundation::lowercasedRoot(brand.value_or(std::string()));
  if (architecture == "arm64") {
    const auto family = firstHit(lowered,
                                 {{"apple m1", "m1"}, {"apple m2", "m2"}, {"apple m3", "m3"}, {"apple m4", "m4"}},
                                 "apple_silicon_unknown");
    // Looked up apart from the family: "Apple M2 Pro" gives "m2" and "pro", while plain "Apple M2"
    // falls through to "base".
    const auto chipClass = firstHit(lowered, {{"ultra", "ultra"}, {"max", "max"}, {"pro", "pro"}}, "base");
    return {std::string(family), std::string(chipClass)};
  }
  if (architecture == "x86_64") {
    // The table was made for Intel-only hardware; AMD processors are common on this build's
    // machines and must not be counted as Intel. Their class comes from the same table.
    const auto family = lowered.find("amd") != std::string::npos ? "amd" : "intel";
    // "Intel(R) Core(TM) i7-9750H" gives "core_i7". "AMD Ryzen 7 5800X" holds none of the needles,
    // so it is family "amd" with class "other".
    const auto chipClass = firstHit(lowered,
                                    {{"xeon", "xeon"},
                                     {"i9", "core_i9"},
                                     {"i7", "core_i7"},
                                     {"i5", "core_i5"},
                                     {"i3", "core_i3"}},
                                    "other");
    return {family, std::string(chipClass)};
  }
  return {"unknown", "unknown"};
}

// 16,500,000,000 bytes is about 15.37 GiB and gives 15; anything below half a GiB gives 0.
std::int64_t LiveHardwareProfile::memoryGigabytesOf(std::uint64_t bytes) {
  // std::llround rounds halves away from zero; 2^64 bytes is 2^34 GiB, well inside int64.
  return static_cast<std::int64_t>(std::llround(static_cast<double>(bytes) * 0x1p-30));
}

LiveAnalyticsProperties LiveHardwareProfile::analyticsProperties() const {
  return {
      {"hardware_architecture", architecture},
      {"hardware_chip_family", chipFamily},
      {"hardware_chip_class", chipClass},
      {"hardware_logical_processor_count", logicalProcessorCount},
      {"hardware_memory_gb", memoryGigabytes},
  };
}

}  // namespace marlo
