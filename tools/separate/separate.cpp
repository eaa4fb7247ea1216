// sv-separate: runs an audio file through SonarvelleSeparator and writes one WAV per stem.
// It uses the library only through its public header, as the application does.
//
//   sv-separate MODEL.crypt INPUT.wav OUTDIR [--karaoke] [--chunk 2X|4X|...|64X|Normal]
#include <sndfile.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "chunk_modes.h"
#include "sonarvelle/SonarvelleSeparator.h"

namespace {

// Splits a mono or stereo audio file into stems with a model file and writes each stem as a stereo
// float WAV. The arguments become option bits, the model is read whole into memory, and the
// separator built from both gives the stem count and output rate that the output files need. The
// loop then reads as many frames as the separator asks for, widens them to interleaved stereo and
// writes what comes back; a last call without input collects the tail. Energy sums gathered on the
// way feed the closing level report.
int usage() {
  std::fprintf(stderr, "usage: sv-separate MODEL.crypt INPUT.wav OUTDIR [--karaoke] [--chunk 2X|4X|8X|16X|32X|64X|Normal]\n");
  return 2;
}

// "2X" .. "64X" or "Normal": the chunk modes' names without their "chunk" prefix.
unsigned chunkBit(const std::string& mode) {
  // "2X" is looked up as "chunk2X". An unknown name gives a negative index, returned as ~0u so
  // that main can tell it from an option bit.
  const int index = live::chunk_mode_index("chunk" + mode);
  return index < 0 ? ~0u : live::kChunkModes[index].option;
}

// Owns one libsndfile handle, so that main's early returns close whatever is open. A copy would
// close the same handle twice, hence the unique_ptr for the outputs.
struct SndFile {
  SNDFILE* file = nullptr;
  ~SndFile() {
    if (file) sf_close(file);
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> positional;
  unsigned options = kOptionInterleavedInput | kOptionInterleavedOutput;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--karaoke")) {
      options |= kOptionResidual | kOptionResidualOfStem0;
    } else if (!std::strcmp(argv[i], "--chunk") && i + 1 < argc) {
      // The increment consumes the value. A trailing --chunk without one fails the condition above
      // and lands in the '-' branch, which prints the usage.
      unsigned bit = chunkBit(argv[++i]);
      if (bit == ~0u) return usage();
      options |= bit;
    } else if (argv[i][0] == '-') {
      return usage();
    } else {
      positional.emplace_back(argv[i]);
    }
  }
  if (positional.size() != 3) return usage();
  const std::string& modelPath = positional[0];
  const std::string& inputPath = positional[1];
  const std::filesystem::path outDir = positional[2];

  std::ifstream modelFile(modelPath, std::ios::binary);
  if (!modelFile) {
    std::fprintf(stderr, "sv-separate: cannot open %s\n", modelPath.c_str());
    return 1;
  }
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  std::vector<char> model((std::istreambuf_iterator<char>(modelFile)), std::istreambuf_iterator<char>());
  // The constructor takes the size as unsigned, so a larger size would be cut by the cast.
  if (model.size() >= 0xFFFFFFFFu) {
    std::fprintf(stderr, "sv-separate: %s is too large\n", modelPath.c_str());
    return 1;
  }

  SF_INFO inInfo{};
  SndFile in;
  in.file = sf_open(inputPath.c_str(), SFM_READ, &inInfo);
  if (!in.file) {
    std::fprintf(stderr, "sv-separate: %s: %s\n", inputPath.c_str(), sf_strerror(nullptr));
    return 1;
  }
  if (inInfo.channels < 1 || inInfo.channels > 2 || inInfo.samplerate <= 0) {
    std::fprintf(stderr, "sv-separate: %s must be mono or stereo\n", inputPath.c_str());
    return 1;
  }

  SonarvelleSeparator separator(model.data(), static_cast<unsigned>(model.size()),
                                static_cast<unsigned>(inInfo.samplerate), options, -1);
  // Swapping with an empty temporary frees the model's memory at once, where clear() would keep
  // the capacity. This relies on the separator no longer needing the bytes once it is constructed.
  std::vector<char>().swap(model);
  if (const char* e = separator.getInitializationError()) {
    std::fprintf(stderr, "sv-separate: Sonarvelle initialization failed: %s\n", e);
    return 1;
  }
  // The output files and the energy sums below assume two interleaved samples per frame.
  if (separator.getNumberOfChannels() != 2) {
    std::fprintf(stderr, "sv-separate: only stereo models are supported\n");
    return 1;
  }
  const unsigned stems = separator.getNumberOfStems();
  const unsigned outRate = separator.getOutputSamplerate();
  std::printf("model: %u stems at %u Hz on \"%s\"; input %s, %d Hz, %d channel(s), %lld frames\n", stems, outRate,
              separator.getBackendName(), inputPath.c_str(), inInfo.samplerate, inInfo.channels,
              static_cast<long long>(inInfo.frames));

  std::filesystem::create_directories(outDir);
  std::vector<std::unique_ptr<SndFile>> outs;
  for (unsigned s = 0; s < stems; ++s) {
    SF_INFO outInfo{};
    outInfo.samplerate = static_cast<int>(outRate);
    outInfo.channels = 2;
    outInfo.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    const std::string path = (outDir / (std::string(separator.getStemName(static_cast<unsigned char>(s))) + ".wav")).string();
    auto out = std::make_unique<SndFile>();
    out->file = sf_open(path.c_str(), SFM_WRITE, &outInfo);
    if (!out->file) {
      std::fprintf(stderr, "sv-separate: cannot write %s: %s\n", path.c_str(), sf_strerror(nullptr));
      return 1;
    }
    outs.push_back(std::move(out));
  }

  // One chunk of output per call: ask how many input frames complete the next chunk.
  std::vector<float> raw, stereo;
  sf_count_t written = 0, read = 0;
  double inputEnergy = 0;
  std::vector<double> stemEnergy(stems, 0.0);
  // Every stem gets the same number of frames per call, so one `written` counter serves them all.
  auto writeStems = [&](void** outputs, unsigned frames) {
    for (unsigned s = 0; s < stems; ++s) {
      const auto* samples = static_cast<const float*>(outputs[s]);
      sf_writef_float(outs[s]->file, samples, frames);
      for (unsigned i = 0; i < 2 * frames; ++i) stemEnergy[s] += double(samples[i]) * samples[i];
    }
    written += frames;
  };
  for (;;) {
    const unsigned want = separator.getFramesNeeded();
    raw.resize(static_cast<std::size_t>(want) * static_cast<std::size_t>(inInfo.channels));
    const sf_count_t got = sf_readf_float(in.file, raw.data(), want);
    // Ends the loop when the input length is an exact multiple of `want`, where the last full read
    // is followed by one that returns 0.
    if (got <= 0) break;
    read += got;
    stereo.resize(static_cast<std::size_t>(got) * 2);
    for (sf_count_t i = 0; i < got; ++i) {
      stereo[2 * i] = raw[static_cast<std::size_t>(i * inInfo.channels)];
      // For mono, channels - 1 is 0 and both sides take the same sample. For stereo, frame 3 reads
      // raw[6] and raw[7].
      stereo[2 * i + 1] = raw[static_cast<std::size_t>(i * inInfo.channels + inInfo.channels - 1)];
      inputEnergy += double(stereo[2 * i]) * stereo[2 * i] + double(stereo[2 * i + 1]) * stereo[2 * i + 1];
    }
    void* inputs[1] = {stereo.data()};
    void** outputs = nullptr;
    const unsigned n = separator.process(inputs, static_cast<unsigned>(got), &outputs);
    // The failure value must be caught before writeStems would take it as a frame count.
    if (n == 0xFFFFFFFFu) {
      std::fprintf(stderr, "sv-separate: separation failed\n");
      return 1;
    }
    writeStems(outputs, n);
    // A short read means the end of the file: with 1000 frames wanted and 300 left, the 300 are
    // processed first and the loop then stops.
    if (got < want) break;
  }
  void** outputs = nullptr;
  // Null input with zero frames asks for what the separator still holds. It goes after the loop's
  // chunks to keep the stems in order, and before the report so that `written` includes it.
  const unsigned tail = separator.process(nullptr, 0, &outputs);
  if (tail != 0xFFFFFFFFu) writeStems(outputs, tail);
  std::printf("wrote %lld frames per stem:", static_cast<long long>(written));
  for (unsigned s = 0; s < stems; ++s) std::printf(" %s.wav", separator.getStemName(static_cast<unsigned char>(s)));
  std::printf(" in %s\n", outDir.c_str());
  // Level of each stem against the input's (RMS ratio), a quick check of what the model did.
  const double inputRms = read ? std::sqrt(inputEnergy / (2.0 * double(read))) : 0.0;
  std::printf("rms vs input:");
  for (unsigned s = 0; s < stems; ++s) {
    const double rms = written ? std::sqrt(stemEnergy[s] / (2.0 * double(written))) : 0.0;
    std::printf(" %s %.3f", separator.getStemName(static_cast<unsigned char>(s)), inputRms > 0 ? rms / inputRms : 0.0);
  }
  std::printf("\n");
  return 0;
}
