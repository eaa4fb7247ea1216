// The application bundle: where the program's resources and Info.plist live.
//
//   MarloLive.app/Contents/MacOS/MarloLiveMacOS     executable
//   MarloLive.app/Contents/Info.plist               information dictionary
//   MarloLive.app/Contents/Resources/...            resources (models/, en.lproj/, ...)
//
// The main bundle is the ".app" around the running executable when it sits at that place;
// otherwise (a development build run from the build tree) it is the executable's folder, with
// neither resources nor an information dictionary. Any other folder (for example "fr.lproj")
// opens as a flat bundle whose resources are the folder itself.
//
// Info.plist is untrusted input, read with libplist (XML or binary) keeping every value's kind:
// <integer> stays an integer, <real> a real, <true/> a boolean. A file that is missing, larger
// than kMaxPropertyListBytes, unparsable, nested deeper than kMaxPropertyListDepth or whose top
// level is not a dictionary gives no information dictionary; each of those but a missing file
// is logged once, with the path, when the bundle is opened. The file is read without blocking,
// so a FIFO or a device in its place is refused like a folder. Immutable once opened; safe to
// read from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "foundation/value.h"

namespace foundation {

inline constexpr std::size_t kMaxPropertyListBytes = 8u << 20;
inline constexpr int kMaxPropertyListDepth = 64;

// Parses a property list held in memory; nothing when it is not one (see the limits above).
// Negative integers come back as such; an unsigned value above INT64_MAX cannot be told apart
// from a negative one by libplist and reads as its two's-complement int64.
std::optional<Value> parsePropertyList(const std::uint8_t* data, std::size_t length);

class Bundle {
 public:
  static const Bundle& main();
  // The bundle around `executable` under the rule above.
  static Bundle forExecutable(const std::filesystem::path& executable);
  // Opens the bundle at `folder`; nothing when it is not a folder.
  static std::optional<Bundle> open(const std::filesystem::path& folder);

  const std::filesystem::path& bundlePath() const { return bundlePath_; }
  bool isApplication() const { return application_; }
  // "Contents/Resources" of an application bundle (when that folder exists), the folder itself
  // for a flat bundle, nothing for a bare executable's folder.
  const std::optional<std::filesystem::path>& resourcePath() const { return resourcePath_; }

  // Null when the bundle has no readable information dictionary.
  const Dictionary* infoDictionary() const { return info_ ? &*info_ : nullptr; }
  const Value* infoValue(const std::string& key) const { return find(infoDictionary(), key); }
  // CFBundleIdentifier when it is a string.
  std::optional<std::string> identifier() const;

  // resources[/subdirectory]/name[.type] when something exists there. `name`, `type` and
  // `subdirectory` may not climb out of the resources ("..", absolute paths): nothing then.
  std::optional<std::filesystem::path> pathForResource(const std::string& name, const std::string& type,
                                                       const std::string& subdirectory = {}) const;

 private:
  Bundle() = default;
  std::filesystem::path bundlePath_;
  bool application_ = false;
  std::optional<std::filesystem::path> resourcePath_;
  std::optional<Dictionary> info_;
};

}  // namespace foundation
