// sv-make-container: description JSON + payload -> encrypted model container (build's key).
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "container_writer.h"

namespace {
// Returns the usage exit status so that main can write return usage().
int usage() {
  std::fprintf(stderr,
               "usage: sv-make-container DESCRIPTION.json PAYLOAD OUT.crypt [--memory FILE] [--extra FILE] [--plain]\n"
               "  --memory FILE  initial memory state (default: memoryStateSize zero bytes)\n"
               "  --extra FILE   extra block, required when the description has exportDate\n"
               "  --plain        write the plaintext container (no encryption), e.g. for fuzz seeds\n");
  return 2;
}
}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> positional;
  std::optional<std::string> memoryPath, extraPath;
  bool plain = false;
  for (int i = 1; i < argc; ++i) {
    // A value option matches only if another argument follows. A trailing --memory falls through
    // to the '-' test and ends in usage; a repeated option keeps its last value.
    if (!std::strcmp(argv[i], "--memory") && i + 1 < argc) memoryPath = argv[++i];
    else if (!std::strcmp(argv[i], "--extra") && i + 1 < argc) extraPath = argv[++i];
    else if (!std::strcmp(argv[i], "--plain")) plain = true;
    else if (argv[i][0] == '-') return usage();
    else positional.emplace_back(argv[i]);
  }
  if (positional.size() != 3) return usage();
  try {
    auto descriptionBytes = sv::tools::readFile(positional[0]);
    // The bytes are kept as read, so whitespace and line ends in the JSON file reach the container
    // unchanged.
    std::string description(descriptionBytes.begin(), descriptionBytes.end());
    auto payload = sv::tools::readFile(positional[1]);
    std::optional<std::vector<std::uint8_t>> memory, extra;
    if (memoryPath) memory = sv::tools::readFile(*memoryPath);
    if (extraPath) extra = sv::tools::readFile(*extraPath);
    // A null pointer says the option was not given. An empty file is different: it passes a
    // pointer to an empty vector, which must then match the size the description asks for.
    auto container = sv::tools::makeContainer(description, payload, memory ? &*memory : nullptr,
                                              extra ? &*extra : nullptr, !plain);
    // Reached once the inputs are read and the container is built, so an error in either leaves an
    // existing output file as it was.
    sv::tools::writeFile(positional[2], container);
    std::printf("%s: %zu bytes\n", positional[2].c_str(), container.size());
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "sv-make-container: %s\n", e.what());
    return 1;
  }
}
