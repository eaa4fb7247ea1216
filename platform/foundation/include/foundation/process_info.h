// Facts about this process and machine.
//
// Arguments: call ProcessInfo::captureArguments(argc, argv) first thing in main, before any
// toolkit gets argv (Qt removes the options it understands). Without that call the arguments
// are read from /proc/self/cmdline.
// Environment reads take a snapshot of the process environment; the program does not change
// its own environment after start-up.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace foundation {

class ProcessInfo {
 public:
  static void captureArguments(int argc, const char* const* argv);
  static const ProcessInfo& current();

  std::vector<std::string> arguments() const;
  std::map<std::string, std::string> environment() const;
  std::optional<std::string> environmentValue(const std::string& name) const;

  int processIdentifier() const;
  std::string processName() const;
  // The running executable (/proc/self/exe), or nothing when it cannot be resolved.
  std::optional<std::filesystem::path> executablePath() const;
  // $HOME, else the password database's entry for this user.
  std::optional<std::filesystem::path> homeDirectory() const;

  // Logical processors configured on the machine (at least 1), and those this process may run on.
  unsigned processorCount() const;
  unsigned activeProcessorCount() const;
  std::uint64_t physicalMemory() const;  // bytes
  // The processor's brand text ("model name" in /proc/cpuinfo), or nothing.
  std::optional<std::string> processorBrand() const;
  // The value of the first "model name" line of a /proc/cpuinfo text, without the blanks around
  // it, as raw bytes: nothing when no such line exists, "" when its value is blank.
  static std::optional<std::string> processorBrandFromCpuinfo(std::string_view cpuinfo);
  std::string hostName() const;
  std::string operatingSystemVersion() const;  // kernel release, e.g. "6.1.0-18-amd64"

 private:
  ProcessInfo() = default;
};

}  // namespace foundation
