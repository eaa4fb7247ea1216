// A bundle in a temporary folder with the string tables a test asks for.
#pragma once

#include <string>

#include "../../platform/foundation/test_dir.h"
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
