// The guard's reading of its link's lines (a stream-restore entry, a moved program) and the
// backend's reading of WirePlumber's state: any line is refused or read whole, what is read goes
// out and comes back the same, and a stored target read names its output and one key.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "pipewire_targets.h"
#include "stream_restore.h"

using pulseaudio_backend::detail::decodeMovedProgram;
using pulseaudio_backend::detail::decodeStoredEntry;
using pulseaudio_backend::detail::encodeMovedProgram;
using pulseaudio_backend::detail::encodeStoredEntry;
using pulseaudio_backend::detail::parseStoredTargets;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string line(reinterpret_cast<const char*>(data), size);
  if (const auto entry = decodeStoredEntry(line)) {
    const std::string again = encodeStoredEntry(*entry);
    if (again.find_first_of("\n\r") != std::string::npos) std::abort();
    const auto back = decodeStoredEntry(again);
    if (!back || back->key != entry->key || back->present != entry->present || back->device != entry->device ||
        back->mute != entry->mute || back->volume.channels != entry->volume.channels ||
        back->channelMap.channels != entry->channelMap.channels)
      std::abort();
    for (unsigned i = 0; i < entry->volume.channels; ++i)
      if (back->volume.values[i] != entry->volume.values[i] || back->channelMap.map[i] != entry->channelMap.map[i]) std::abort();
  }
  if (const auto program = decodeMovedProgram(line)) {
    const std::string again = encodeMovedProgram(*program);
    if (again.find_first_of("\n\r") != std::string::npos || decodeMovedProgram(again) != program) std::abort();
  }
  for (const auto& t : parseStoredTargets(line)) {
    const int keys = !t.program.role.empty() + !t.program.applicationId.empty() + !t.program.applicationName.empty();
    if (t.target.empty() || keys != 1 || !t.program.origin.empty()) std::abort();
  }
  return 0;
}
