/*
 * Works out the folder that holds the model files, then the path of one model in it. A snapshot of
 * the process (environment, folders, arguments, bundle) goes into load(), which merges the ".env"
 * candidates beneath the environment in one map and looks up a single key there; the result is
 * kept as sdkRoot. The path methods combine that root with a bundle's resources and can be called
 * repeatedly, since they change nothing. Only reading a ".env" candidate raises an error on
 * purpose; the existence checks turn their own failures into "absent".
 */
#include "Support/DeveloperConfiguration.h"

#include <mutex>
#include <set>
#include <string_view>
#include <system_error>

#include "Models/LiveError.h"
#include "Support/DotEnv.h"
#include "foundation/bundle.h"
#include "foundation/files.h"
#include "foundation/log.h"
#include "foundation/process_info.h"
#include "foundation/text.h"

namespace marlo {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDotEnvFileName = ".env";

// Keeps the numeric value of the read error as the code and puts its name in the message, so a
// report tells a wrong file type from, say, a size problem and names the file concerned.
PlatformError readFailure(const fs::path& file, foundation::ReadError error) {
  return PlatformError("foundation::ReadError", "foundation.files", static_cast<std::int64_t>(error),
                       "The settings file " + file.string() + " could not be read (" +
                           foundation::readErrorName(error) + ")");
}

// A leading "~" (alone or before "/") is the home folder; a relative path is taken against the
// working directory.
fs::path rootFromSetting(const std::string& value, const DeveloperEnvironment& env) {
  fs::path path(value);
  // "~" drops one character and "~/sdk" drops two: with home /home/u they become /home/u/ and
  // /home/u/sdk. The slash must go, because appending an absolute "/sdk" would replace the home
  // folder. "~bob/sdk" doesn't match and is treated as a relative path.
  if (env.homeDirectory && !value.empty() && value[0] == '~' && (value.size() == 1 || value[1] == '/'))
    path = *env.homeDirectory / value.substr(value.size() == 1 ? 1 : 2);
  if (path.is_relative() && !env.workingDirectory.empty()) path = env.workingDirectory / path;
  return path;
}

// A ".env" that is read but not (wholly) used is logged once per file and reason for the
// process: load() runs at every start, and the path is what a later "model is missing" needs.
void noteIgnoredDotEnv(const fs::path& file, const char* state, const char* reason) {
  static std::mutex mutex;
  // Reason and path together form the key, joined by a line break, so a file whose problem changes
  // is logged again under the new reason.
  static std::set<std::string> said;
  {
    // The lock covers only the set; it is released before logging, so a slow log doesn't hold up
    // other threads.
    std::lock_guard lock(mutex);
    if (!said.insert(std::string(reason) + '\n' + file.string()).second) return;
  }
  static const foundation::Logger log(foundation::kSubsystem, "configuration");
  log.error("operation=read-dotenv state=%{public}s reason=%{public}s path=%{public}s", {state, reason, file.string()});
}

// The error_code overload returns false when the path can't be examined, where the other overload
// would throw. A folder counts as well as a file.
bool somethingExists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

}  // namespace

DeveloperEnvironment DeveloperEnvironment::current() {
  const auto& process = foundation::ProcessInfo::current();
  DeveloperEnvironment env;
  env.environment = process.environment();
  std::error_code ec;
  env.workingDirectory = fs::current_path(ec);
  // Empty is the agreed mark for "unknown"; the users of this field test for it before building
  // paths.
  if (ec) env.workingDirectory.clear();
  const auto arguments = process.arguments();
  if (!arguments.empty()) env.programPath = arguments.front();
  env.homeDirectory = process.homeDirectory();
  env.bundlePath = foundation::Bundle::main().bundlePath();
  return env;
}

std::vector<fs::path> DeveloperConfiguration::environmentCandidates(const DeveloperEnvironment& env) {
  std::vector<fs::path> out;
  if (!env.workingDirectory.empty()) out.push_back(env.workingDirectory / kDotEnvFileName);
  if (!env.programPath.empty()) {
    // The program path as given (not /proc/self/exe), so a link to the program finds the ".env"
    // beside the link. Standardizing is lexical, like the path of a file URL.
    fs::path program(env.programPath);
    if (program.is_relative()) program = env.workingDirectory / program;
    // With /work as working directory, "bin/../marlo" becomes /work/marlo and the candidate is
    // /work/.env. Normalizing first matters: the parent of the raw path would be /work/bin/..
    // instead.
    out.push_back(program.lexically_normal().parent_path() / kDotEnvFileName);
  }
  // For /src/build/Marlo.app the two parent steps give /src, so the candidate is /src/.env.
  if (env.bundlePath.extension() == ".app")
    out.push_back(env.bundlePath.parent_path().parent_path() / kDotEnvFileName);
  return out;
}

DeveloperConfiguration DeveloperConfiguration::load() { return load(DeveloperEnvironment::current()); }

DeveloperConfiguration DeveloperConfiguration::load(const DeveloperEnvironment& env) {
  // Starts from a copy of the process environment, so those entries are in the map before any file
  // is read.
  auto settings = env.environment;
  for (const auto& candidate : environmentCandidates(env)) {
    const auto read = foundation::readRegularFile(candidate, kMaxDotEnvBytes);
    if (!read) {
      // Absence is the normal case and moves on to the next candidate; any other failure ends the
      // load, so a broken file can't silently hand over to a lower-ranking one.
      if (read.error == foundation::ReadError::notFound) continue;
      throw readFailure(candidate, read.error);
    }
    const std::string_view bytes = *read.bytes;
    if (!foundation::isValidUtf8(bytes)) {
      noteIgnoredDotEnv(candidate, "ignored", "not UTF-8");
    } else if (bytes.starts_with("\xEF\xBB\xBF")) {
      // Not stripped: the byte-order mark becomes part of the first line's key.
      noteIgnoredDotEnv(candidate, "first-line-ignored", "byte-order mark");
    }
    // emplace leaves an existing key untouched, and that alone produces the precedence:
    // environment first, then earlier files, then earlier lines. Assigning with [] would reverse
    // it. For text that is not UTF-8 the parser returns nothing, so this loop adds nothing.
    for (auto& assignment : parseDotEnv(bytes)) settings.emplace(std::move(assignment.key), std::move(assignment.value));
  }

  DeveloperConfiguration config;
  // Presence decides, not content: an empty value still counts as set and keeps the defaults below
  // from being tried.
  if (const auto it = settings.find(kSdkRootSetting); it != settings.end()) {
    config.sdkRoot = rootFromSetting(it->second, env);
    return config;
  }
  const fs::path assets = env.workingDirectory / "assets" / "sonarvelle-sdk" / "SonarvelleSDK_Apple";
  // The emptiness test keeps an unknown working directory from turning this into a relative path.
  if (!env.workingDirectory.empty() && somethingExists(assets)) {
    config.sdkRoot = assets;
  } else {
    config.sdkRoot = env.homeDirectory.value_or(env.workingDirectory) / "Documents" / "sonarvelle-sdk" / "SonarvelleSDK_Apple";
  }
  return config;
}

fs::path DeveloperConfiguration::modelURL(const LiveModelProfile& profile) const {
  return modelURL(profile, foundation::Bundle::main());
}

fs::path DeveloperConfiguration::modelURL(const LiveModelProfile& profile, const foundation::Bundle& bundle) const {
  const auto paths = modelSearchPaths(profile, bundle);
  // Two entries mean the bundle's path is in front. With one entry, front and back are the same
  // development path, which is returned without a check.
  if (paths.size() > 1 && somethingExists(paths.front())) return paths.front();
  return paths.back();
}

std::vector<fs::path> DeveloperConfiguration::modelSearchPaths(const LiveModelProfile& profile) const {
  return modelSearchPaths(profile, foundation::Bundle::main());
}

std::vector<fs::path> DeveloperConfiguration::modelSearchPaths(const LiveModelProfile& profile,
                                                               const foundation::Bundle& bundle) const {
  std::vector<fs::path> out;
  if (const auto& resources = bundle.resourcePath()) out.push_back(*resources / "models" / profile.filename);
  // Added unconditionally, so the list is never empty and modelURL may call front() and back() on
  // it.
  out.push_back(sdkRoot / "models" / profile.filename);
  return out;
}

}  // namespace marlo
