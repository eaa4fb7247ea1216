// sv-make-cpu-model: writes a CPU-engine layer file from a net description.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>

#include "container_writer.h"
#include "layer_file_writer.h"

namespace {

// Returns the usage exit status, so main can return the call directly.
int usage() {
  std::fprintf(stderr,
               "usage: sv-make-cpu-model -o OUT [--encoder N,N,N,N] [--bottleneck N] [--head N,N,N,N]\n"
               "                         [--heads H] [--seed S] [--constant-masks G,...] [--scale ROWS,CH,STEP]\n"
               "  --encoder         units per encoder level, even (default 2,2,2,2)\n"
               "  --bottleneck      bottleneck units, even (default 2)\n"
               "  --head            units per head level, at least 1 (default 1,1,1,1)\n"
               "  --heads           mask heads: 1 or 3 for a runnable model (default 3)\n"
               "  --seed            random seed of the weights (default 1)\n"
               "  --constant-masks  one gain per head: each head's stem is exactly gain x input\n"
               "  --scale           rows, channels and channel step at level 0 (default 512,48,24);\n"
               "                    other values make tiny files the engine refuses (fuzz seeds)\n");
  return 2;
}

// Succeeds only with exactly n numbers: "1,2,3" fails for n = 4. On failure out may already be
// partly filled, so callers must not go on to use it.
template <class T>
bool parseList(const char* text, T* out, std::size_t n) {
  std::stringstream ss(text);
  std::string item;
  std::size_t i = 0;
  while (std::getline(ss, item, ',')) {
    if (i == n) return false;
    char* end = nullptr;
    // One double parse serves both the unsigned and the float lists; the cast drops a fraction for
    // unsigned, so 2.7 becomes 2.
    const double v = std::strtod(item.c_str(), &end);
    // The first test refuses an empty item, as in "1,,2", and the second refuses trailing
    // characters, as in "2x".
    if (end == item.c_str() || *end) return false;
    out[i++] = static_cast<T>(v);
  }
  return i == n;
}

}  // namespace

int main(int argc, char** argv) {
  sv::tools::cpumodel::NetSpec net;
  std::string out;
  const char* masks = nullptr;
  for (int i = 1; i < argc; ++i) {
    // An option without its value fails its match and drops to the final else, which prints the
    // usage.
    const bool more = i + 1 < argc;
    if (!std::strcmp(argv[i], "-o") && more) out = argv[++i];
    else if (!std::strcmp(argv[i], "--encoder") && more) { if (!parseList(argv[++i], net.encoderUnits.data(), 4)) return usage(); }
    else if (!std::strcmp(argv[i], "--bottleneck") && more) net.bottleneckUnits = static_cast<unsigned>(std::atoi(argv[++i]));
    else if (!std::strcmp(argv[i], "--head") && more) { if (!parseList(argv[++i], net.headUnits.data(), 4)) return usage(); }
    else if (!std::strcmp(argv[i], "--heads") && more) net.heads = static_cast<unsigned>(std::atoi(argv[++i]));
    else if (!std::strcmp(argv[i], "--seed") && more) net.seed = std::strtoull(argv[++i], nullptr, 10);
    else if (!std::strcmp(argv[i], "--constant-masks") && more) masks = argv[++i];
    else if (!std::strcmp(argv[i], "--scale") && more) {
      // Read into a local array first, so the net changes only when all three numbers parse.
      unsigned s[3];
      if (!parseList(argv[++i], s, 3)) return usage();
      net.rows0 = s[0];
      net.channels0 = s[1];
      net.channelStep = s[2];
    } else return usage();
  }
  if (out.empty()) return usage();
  if (masks) {
    // parseList writes into existing elements, so the vector needs its full size first. With the
    // default 3 heads, "0.5,0.25,1" fits and "0.5" alone is a usage error.
    net.constantMasks.resize(net.heads);
    if (!parseList(masks, net.constantMasks.data(), net.heads)) return usage();
  }
  // A head count outside 1 to 8 is refused inside writeLayerFile and ends here with status 1, not
  // with the usage text.
  try {
    const auto bytes = sv::tools::cpumodel::writeLayerFile(net);
    // The layer file is complete in memory before the output path is touched.
    sv::tools::writeFile(out, bytes);
    std::printf("%s: %zu bytes\n", out.c_str(), bytes.size());
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "sv-make-cpu-model: %s\n", e.what());
    return 1;
  }
}
