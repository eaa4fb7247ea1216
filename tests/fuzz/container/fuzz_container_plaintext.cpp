// libFuzzer: the container's plaintext layout and model description, without decryption.
#include <cstddef>
#include <cstdint>

#include "model_container.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  sv::ContainerLayout layout;
  if (!sv::parseContainerPlaintext(data, size, layout)) {
    // Whatever was accepted must describe sections inside the input.
    if (layout.payloadOffset > size || layout.payloadOffset + layout.payloadLength != size) __builtin_trap();
    if (layout.info.stemCount == 0 || layout.info.numChannels == 0) __builtin_trap();
  }
  return 0;
}
