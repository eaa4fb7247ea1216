// Where the model files come from: the application bundle's "models" resource folder, else the
// "models" folder of the development root.
//
// The development root is the setting SONARVELLE_SDK_ROOT, read from the process environment
// and ".env" files (see DotEnv.h), with this precedence: the environment; then the ".env" files
// in this order, an earlier file winning over a later one: the working directory, the folder of
// the program path (argument zero, made absolute against the working directory and
// standardized), and, only when the main bundle is an ".app", the folder that holds the folder
// holding the bundle; within one file the first assignment wins. A leading "~" of the value is
// the home folder and a relative value is taken against the working directory. Without the
// setting the root is "assets/sonarvelle-sdk/SonarvelleSDK_Apple" under the working directory
// when that exists, else "Documents/sonarvelle-sdk/SonarvelleSDK_Apple" in the home folder.
// ".env" files are read in every build.
//
// A ".env" candidate is read only when it is a regular file (after following links) of at most
// kMaxDotEnvBytes, opened without blocking: a folder, FIFO, device or oversized file of that
// name makes load() throw a PlatformError instead of hanging or exhausting memory; a missing
// candidate is skipped. A file that is not UTF-8 is skipped whole, and one that starts with a
// byte-order mark is read with the mark in its first key; either is logged once per file (error
// level, with the path), since what it meant to set is then missing.
//
// load() runs in the engine's session-creation task at every start (nothing is cached, so an
// edited ".env" takes effect at the next start); it touches only the environment, the file
// system and the main bundle, and may run on any thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Models/LiveModelProfile.h"

namespace foundation {
class Bundle;
}

namespace marlo {

inline constexpr const char* kSdkRootSetting = "SONARVELLE_SDK_ROOT";
inline constexpr std::size_t kMaxDotEnvBytes = std::size_t{1} << 20;

// What load() reads of the process; tests build their own.
struct DeveloperEnvironment {
  std::map<std::string, std::string> environment;
  std::filesystem::path workingDirectory;  // absolute; empty when unknown (its candidate is skipped)
  std::string programPath;                 // argument zero as given; empty when unknown (skipped)
  std::optional<std::filesystem::path> homeDirectory;
  std::filesystem::path bundlePath;        // the main bundle's location

  // This process: ProcessInfo's environment, arguments and home folder, the working directory
  // and foundation::Bundle::main().
  static DeveloperEnvironment current();
};

class DeveloperConfiguration {
 public:
  std::filesystem::path sdkRoot;  // the development root folder

  // Throws PlatformError when a candidate ".env" exists but cannot be read.
  static DeveloperConfiguration load();
  static DeveloperConfiguration load(const DeveloperEnvironment& environment);

  // <bundle resources>/models/<filename> when a file exists there; otherwise
  // <sdkRoot>/models/<filename>, unchecked. Never fails.
  std::filesystem::path modelURL(const LiveModelProfile& profile) const;
  std::filesystem::path modelURL(const LiveModelProfile& profile, const foundation::Bundle& bundle) const;
  // Every place modelURL looks, in its order: the bundle's (when it has resources), then the
  // development root's.
  std::vector<std::filesystem::path> modelSearchPaths(const LiveModelProfile& profile) const;
  std::vector<std::filesystem::path> modelSearchPaths(const LiveModelProfile& profile,
                                                      const foundation::Bundle& bundle) const;

  bool operator==(const DeveloperConfiguration&) const = default;

 private:
  static std::vector<std::filesystem::path> environmentCandidates(const DeveloperEnvironment& environment);
};

}  // namespace marlo
