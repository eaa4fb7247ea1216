// A bundle in a temporary folder with the string tables a test asks for.
#pragma once

#include <string>

#include "../../../platform/foundation/test_dir.h"
#include "Localization/LiveStringKey.h"
#include "foundation/bundle.h"

class StringsBundle {
 public:
  // Writes "MarloLive.app/Contents/Resources/<folder>/Localizable.strings"; an empty folder
  // means the bundle's own table.
  void table(const std::string& folder, const std::string& content) const {
    dir_.write(resources() / folder / "Localizable.strings", content);
  }
  void file(const std::filesystem::path& relative, const std::string& content) const {
    dir_.write(resources() / relative, content);
  }
  foundation::Bundle main() const {
    std::filesystem::create_directories(dir_.path() / resources());
    return *foundation::Bundle::open(dir_.path() / "MarloLive.app");
  }
  std::filesystem::path resourcesPath() const { return dir_.path() / resources(); }

 private:
  static std::filesystem::path resources() { return "MarloLive.app/Contents/Resources"; }
  TestDir dir_;
};

// A table whose text for every key is the key in angle brackets, followed by one specifier per
// argument: "<phase.live>", "<mixer.mute %@>".
inline std::string everyKeyTable() {
  std::string out;
  for (const auto& info : marlo::kLiveStringKeys) {
    std::string text = "<" + std::string(info.rawValue);
    for (const char c : info.arguments) text += c == 'u' ? " %u" : " %@";
    out += "\"" + std::string(info.rawValue) + "\" = \"" + text + ">\";\n";
  }
  return out;
}
