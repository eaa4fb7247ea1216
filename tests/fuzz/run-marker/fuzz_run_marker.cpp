// The run-marker reader on arbitrary bytes, as a crash or a damaged disk may leave them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "crashreporter/marker.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto record = crashreporter::parseMarker(std::string_view(reinterpret_cast<const char*>(data), size));
  if (record) {
    if (record->frames.size() > crashreporter::kMaxMarkerFrames) std::abort();
    for (const auto& f : record->frames)
      if (f.size() > crashreporter::kMaxMarkerValueBytes) std::abort();
    if (record->release.size() > crashreporter::kMaxMarkerValueBytes) std::abort();
  }
  return 0;
}
