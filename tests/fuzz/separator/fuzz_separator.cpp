// libFuzzer: a container plaintext all the way into a streaming core. The description's
// geometry and the extra block come from outside bytes; whatever the core accepts must stream
// a chunk and flush without touching memory outside its buffers.
//
// Input: the plaintext (u32 jsonLength | description | memory state | extra block | payload).
// Its last byte picks the backend kind, the input rate and the option bits.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "model_container.h"
#include "separator_core.h"

namespace {

// Writes the output tensor from the input tensor's bytes, repeated, and bumps the memory state.
class EchoBackend final : public sv::InferenceBackend {
public:
  EchoBackend(std::size_t inBytes, std::size_t outBytes, std::size_t memoryBytes)
      : in_(inBytes), out_(outBytes), memory_(memoryBytes) {
    name = "echo";
  }
  const char* run(const void* input, void* output, const void* memoryIn, void* memoryOut) override {
    auto* o = static_cast<std::uint8_t*>(output);
    for (std::size_t done = 0; done < out_;) {
      const std::size_t n = std::min(in_, out_ - done);
      std::memcpy(o + done, input, n);
      done += n;
    }
    if (memory_) {
      std::memcpy(memoryOut, memoryIn, memory_);
      static_cast<std::uint8_t*>(memoryOut)[0] ^= 1;
    }
    return nullptr;
  }

private:
  std::size_t in_, out_, memory_;
};

constexpr std::uint64_t kMaxElements = 1u << 18;  // keeps each run small and fast

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint8_t knobs = data[size - 1];
  sv::ContainerLayout layout;
  if (sv::parseContainerPlaintext(data, size - 1, layout)) return 0;
  const sv::ModelInfo& info = layout.info;
  const std::uint64_t b = info.numBins() & ~1u;
  if (info.inputElementCount() > kMaxElements || info.outputElementCount() > kMaxElements ||
      std::uint64_t{info.chunkSize} * (info.stemCount + 1) * info.numChannels > kMaxElements ||
      std::uint64_t{info.stftFrames()} * 2 * b > kMaxElements || info.memoryStateSize > 4096)
    return 0;

  auto model = std::make_shared<sv::SharedModel>();
  model->info = info;
  const std::size_t element = info.fp16 ? 2 : 4;
  model->backend = std::make_unique<EchoBackend>(info.inputElementCount() * element,
                                                 info.outputElementCount() * element, info.memoryStateSize);
  model->cpuBackend = knobs & 1;
  sv::AlignedBuffer<std::uint8_t> memory;
  if (info.memoryStateSize) {
    if (!memory.allocate(2 * std::size_t{info.memoryStateSize})) return 0;
    std::memcpy(memory.data(), data + layout.memoryOffset, info.memoryStateSize);
  }
  const unsigned rate = (knobs & 2) ? 48000 : 0;
  // Bits 2..7: interleaved output, a chunk mode (0 = the model's overlap), residual, int16 out.
  const unsigned chunkMode = (knobs >> 3) & 7u;
  const unsigned options = ((knobs & 4) ? 0x10u : 0u) | (chunkMode && chunkMode < 7 ? 0x10u << chunkMode : 0u) |
                           ((knobs & 0x40) ? 0x800u | 0x2000u : 0u) | ((knobs & 0x80) ? 0x8u : 0u);
  const char* error = nullptr;
  auto core = sv::SeparatorCore::create(model, rate, options, std::move(memory), data + layout.extraOffset,
                                        info.extraLength, &error);
  if (!core) {
    if (!error) __builtin_trap();
    return 0;
  }
  const unsigned c = info.numChannels;
  std::vector<float> samples(std::size_t{c} * 2 * (info.chunkSize + 8));
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(i % 97) / 97.0f - 0.5f;
  std::vector<void*> inputs(c);
  for (int call = 0; call < 2; ++call) {
    const unsigned n = core->framesNeeded() + 3;
    for (unsigned ch = 0; ch < c; ++ch) inputs[ch] = samples.data() + std::size_t{ch} * (info.chunkSize + 8);
    void** outputs = nullptr;
    if (core->process(inputs.data(), n > info.chunkSize + 8 ? info.chunkSize + 8 : n, &outputs) == sv::kProcessError)
      __builtin_trap();
  }
  void** outputs = nullptr;
  core->process(nullptr, 0, &outputs);
  return 0;
}
