// The guard's reading of a stream-restore entry line from its link: any line is refused or read
// whole, and what it reads goes out and comes back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "stream_restore.h"

using pulseaudio_backend::detail::decodeStoredEntry;
using pulseaudio_backend::detail::encodeStoredEntry;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string line(reinterpret_cast<const char*>(data), size);
  const auto entry = decodeStoredEntry(line);
  if (!entry) return 0;
  const std::string again = encodeStoredEntry(*entry);
  if (again.find_first_of("\n\r") != std::string::npos) std::abort();
  const auto back = decodeStoredEntry(again);
  if (!back || back->key != entry->key || back->present != entry->present || back->device != entry->device ||
      back->mute != entry->mute || back->volume.channels != entry->volume.channels ||
      back->channelMap.channels != entry->channelMap.channels)
    std::abort();
  for (unsigned i = 0; i < entry->volume.channels; ++i)
    if (back->volume.values[i] != entry->volume.values[i] || back->channelMap.map[i] != entry->channelMap.map[i]) std::abort();
  return 0;
}
