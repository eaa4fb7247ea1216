// The package payload reader over arbitrary bytes: it must never read outside the payload, and
// every file it hands out must lie inside it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "coreml/mlpackage.h"

namespace {

void checkInside(const ml::Data& file, const std::uint8_t* data, std::size_t size) {
  if (file.length == 0) return;
  if (file.bytes < data || file.bytes + file.length > data + size) std::abort();
  volatile std::uint8_t sink = 0;
  for (std::size_t i = 0; i < file.length; ++i) sink = sink ^ file.bytes[i];  // ASan sees any overread
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 0xFFFFFFFFu) return 0;
  sv::PackageContents contents;
  if (sv::readPackagePayload(data, static_cast<std::uint32_t>(size), contents) == nullptr) {
    checkInside(contents.definition, data, size);
    for (const auto& [path, file] : contents.blobs) checkInside(file, data, size);
  }
  return 0;
}
