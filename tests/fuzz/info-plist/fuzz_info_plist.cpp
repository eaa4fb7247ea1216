// The Info.plist reader (libplist, XML and binary) on arbitrary bytes.
#include <cstddef>
#include <cstdint>

#include "foundation/bundle.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto v = foundation::parsePropertyList(data, size);
  if (v && v->asDictionary() != nullptr) (void)foundation::find(v->asDictionary(), "CFBundleVersion");
  return 0;
}
