// sv-inspect-container: prints what the framework reads from a model container, or its error.
#include <cstdio>
#include <cstring>
#include <string>

#include "container_writer.h"
#include "model_container.h"

// Returns 2 for a usage error, 1 when the file cannot be read or is refused, and 0 after printing.
// A refusal goes to stdout because it is the result of the inspection, while a read failure goes
// to stderr.
int main(int argc, char** argv) {
  // The path is the last argument in both accepted forms, which is why argv[argc - 1] works below.
  bool plain = argc == 3 && !std::strcmp(argv[1], "--plain");
  if (argc != 2 && !plain) {
    std::fprintf(stderr, "usage: sv-inspect-container [--plain] MODEL.crypt\n");
    return 2;
  }
  std::vector<std::uint8_t> bytes;
  try {
    bytes = sv::tools::readFile(argv[argc - 1]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "sv-inspect-container: %s\n", e.what());
    return 1;
  }
  // Both branches fill these copies, since layout and container end with their branches and the
  // printing below is shared.
  sv::ModelInfo info;
  std::size_t memory = 0, extra = 0, payload = 0;
  if (plain) {
    sv::ContainerLayout layout;
    // Null means success; otherwise the pointer is the message to print.
    if (const char* e = sv::parseContainerPlaintext(bytes.data(), bytes.size(), layout)) {
      std::printf("error: %s\n", e);
      return 1;
    }
    info = layout.info;
    // The memory and extra sizes here are the ones derived from the description.
    memory = info.memoryStateSize, extra = info.extraLength, payload = layout.payloadLength;
  } else {
    sv::ModelContainer container;
    if (const char* e = sv::loadModelContainer(bytes.data(), bytes.size(), container)) {
      std::printf("error: %s\n", e);
      return 1;
    }
    info = container.info;
    // The extra size is measured on the loaded block here, while the memory size still comes from
    // the description.
    memory = info.memoryStateSize, extra = container.extraBlock.size(), payload = container.payloadLength;
  }
  std::printf("numChannels     %u\n", info.numChannels);
  std::printf("samplerate      %u\n", info.samplerate);
  std::printf("chunkSize       %u\n", info.chunkSize);
  std::printf("overlapLen      %u\n", info.overlapLen);
  std::printf("stftFrames      %u\n", info.stftFrames());
  std::printf("numBins         %u\n", info.numBins());
  std::printf("stems           %u:", info.stemCount);
  // Bounded by stemCount; with no stems the line is just "0:".
  for (unsigned i = 0; i < info.stemCount; ++i) std::printf(" %s", info.stemNames[i].c_str());
  std::printf("\n");
  std::printf("inputShape      {%u, %u, %u, %u}\n", info.inputShape[0], info.inputShape[1], info.inputShape[2], info.inputShape[3]);
  std::printf("outputShape     {%u, %u, %u, %u}\n", info.outputShape[0], info.outputShape[1], info.outputShape[2], info.outputShape[3]);
  std::printf("flags           fp16=%d MLPackage=%d normalized=%d complexdim=%d\n", info.fp16, info.mlPackage,
              info.normalized, info.complexdim);
  std::printf("memoryState     %zu bytes\n", memory);
  std::printf("extraBlock      %zu bytes\n", extra);
  std::printf("payload         %zu bytes\n", payload);
  return 0;
}
