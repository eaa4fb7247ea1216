// SonarvelleSeparator: construction errors, the failed state, building from a real container
// with injected backends, and the shared library's exported symbols.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "container_writer.h"
#include "layer_file_writer.h"
#include "coreml/coreml_backend.h"
#include "fake_backends.h"
#include "separator_build.h"
#include "sonarvelle/SonarvelleSeparator.h"
#include "stream.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

const std::string kDescription =
    R"({"numChannels":2,"chunkSize":1024,"samplerate":44100,"stemNames":["vocals","drums"],"stftFrames":9,"numBins":257)";

Bytes container(const std::string& extraKeys = "", const Bytes* memory = nullptr, const Bytes* extra = nullptr) {
  const Bytes payload(64, 0x5a);
  return sv::tools::makeContainer(kDescription + extraKeys + "}", payload, memory, extra);
}

TEST(SonarvelleSeparator, ConstructionErrors) {
  Bytes good = container();
  Bytes junk(100, 0x11);
  const Bytes payload(64, 0x5a);
  sv::CoreMLBackend coreml(payload.data(), 64, false, false, {1, 4, 9, 257}, {2, 4, 9, 257}, false);
  ASSERT_NE(coreml.error, nullptr);
  struct Case {
    const char* name;
    void* model;
    unsigned size;
    std::string error;
  };
  const Case cases[] = {
      {"null", nullptr, 1000, "model is null"},
      {"99 bytes", good.data(), 99, "model is too small"},
      {"100 bytes of junk", junk.data(), 100, "invalid model info"},
      // Neither backend loads the payload: the CoreML backend's text is the one reported.
      {"no backend", good.data(), unsigned(good.size()), coreml.error},
  };
  for (const auto& k : cases) {
    SonarvelleSeparator s(k.model, k.size, 0, 0x14, -1);
    ASSERT_NE(s.getInitializationError(), nullptr) << k.name;
    EXPECT_EQ(s.getInitializationError(), k.error) << k.name;
    // A failed separator answers every getter with its empty value and fails process.
    EXPECT_EQ(s.getNumberOfChannels(), 0u);
    EXPECT_EQ(s.getOutputSamplerate(), 0u);
    EXPECT_STREQ(s.getBackendName(), "");
    EXPECT_EQ(s.getNumberOfStems(), 0);
    EXPECT_EQ(s.getStemName(0), nullptr);
    EXPECT_EQ(s.getFramesNeeded(), 0u);
    s.prepareForNewContent(0, 0);
    void** outputs = nullptr;
    EXPECT_EQ(s.process(nullptr, 0, &outputs), 0xFFFFFFFFu);

    SonarvelleSeparator clone(&s, 0xFFFFFFFFu, 0, 0, -1);
    EXPECT_STREQ(clone.getInitializationError(), "clone source has no model");
  }
}

// A CPU model whose description asks for interleaved (re, im) pairs: the core would lay the
// spectrum out as pairs while the CPU engine reads separate planes, so it must not load at all.
TEST(SonarvelleSeparator, CpuModelWithInterleavedComplexPairsIsRefused) {
  sv::tools::cpumodel::NetSpec net;
  net.heads = 1;
  const Bytes layers = sv::tools::cpumodel::writeLayerFile(net);
  const std::string description =
      R"({"numChannels":2,"samplerate":44100,"stftFrames":16,"numBins":2049,"chunkSize":15360,"stemNames":["vocals"])";
  for (const bool complexdim : {false, true}) {
    Bytes bytes = sv::tools::makeContainer(description + (complexdim ? R"(,"complexdim":1})" : "}"), layers, nullptr, nullptr);
    SonarvelleSeparator s(bytes.data(), unsigned(bytes.size()), 44100, 0x14, -1);
    if (complexdim) {
      ASSERT_NE(s.getInitializationError(), nullptr);
      EXPECT_STREQ(s.getBackendName(), "");
    } else {
      EXPECT_EQ(s.getInitializationError(), nullptr) << s.getInitializationError();
      EXPECT_STREQ(s.getBackendName(), "Sonarvelle CPU");
    }
  }
}

// Builds from a real container with a gain backend in place of CoreML and the CPU engine.
std::unique_ptr<sv::SeparatorCore> build(const Bytes& bytes, unsigned options, svtest::GainBackend** backend,
                                         const char** error) {
  auto chooser = [&](const sv::ModelContainer& c, bool) {
    sv::BackendChoice choice;
    auto b = std::make_unique<svtest::GainBackend>(c.info, false, std::vector<float>{1.0f, 0.5f});
    *backend = b.get();
    choice.backend = std::move(b);
    return choice;
  };
  return sv::buildSeparatorCore(bytes.data(), unsigned(bytes.size()), 0, options, chooser, error);
}

TEST(SeparatorBuild, TakesTheContainersMemoryStateAndExtraBlock) {
  // Initial memory counter 7; extra block with every per-bin factor 2 (the output halves).
  const Bytes memory = {7, 0, 0, 0};
  const std::size_t values = 2 * 4 * 257 + 2 * 9;  // P = 2R(B+1) with R = 4, then 2F
  std::vector<float> e(values, 2.0f);
  std::fill(e.begin() + 2 * 4 * 257, e.end(), 1.0f);
  std::fill(e.begin() + 2 * 4 * 257 + 9, e.end(), 0.0f);
  Bytes extra(values * 4);
  std::memcpy(extra.data(), e.data(), extra.size());
  const std::string keys = R"(,"memoryStateSize":4,"exportDate":)" + std::to_string(1995 + extra.size());
  Bytes bytes = container(keys, &memory, &extra);

  svtest::GainBackend* backend = nullptr;
  const char* error = nullptr;
  auto core = build(bytes, kOptionResidual, &backend, &error);
  ASSERT_TRUE(core) << error;
  EXPECT_EQ(core->stems(), 3u);
  EXPECT_STREQ(core->stemName(2), "residual");
  svtest::Signal in = svtest::randomSignal(2, 3000, 4);
  svtest::Collected out = svtest::stream(*core, in, svtest::needed);
  ASSERT_FALSE(backend->memorySeen.empty());
  EXPECT_EQ(backend->memorySeen[0], 7u);
  for (unsigned c = 0; c < 2; ++c) {
    EXPECT_LT(svtest::maxError(out.stem[0][c], in.ch[c], 0.5f), 1e-5f);   // gain 1, halved
    EXPECT_LT(svtest::maxError(out.stem[1][c], in.ch[c], 0.25f), 1e-5f);  // gain 0.5, halved
    EXPECT_LT(svtest::maxError(out.stem[2][c], in.ch[c], 0.25f), 1e-5f);  // 1 - 0.5 - 0.25
  }

  // A clone decodes with its source's factors although it never saw the extra block.
  auto clone = sv::SeparatorCore::clone(*core, 0, 0, &error);
  ASSERT_TRUE(clone) << error;
  svtest::Collected cloned = svtest::stream(*clone, in, svtest::needed);
  for (unsigned c = 0; c < 2; ++c) EXPECT_LT(svtest::maxError(cloned.stem[0][c], in.ch[c], 0.5f), 1e-5f);
}

TEST(SeparatorBuild, DescriptionsTheTransformsCannotServeAreRefused) {
  // 2048 bins is even: the Nyquist bin of a CoreML model would not fit the tensor.
  Bytes bytes = sv::tools::makeContainer(
      R"({"numChannels":2,"chunkSize":4096,"samplerate":44100,"stemNames":["v"],"stftFrames":3,"numBins":2048})",
      Bytes(64, 1), nullptr, nullptr);
  svtest::GainBackend* backend = nullptr;
  const char* error = nullptr;
  EXPECT_FALSE(build(bytes, 0, &backend, &error));
  EXPECT_STREQ(error, "invalid model info");
}

#ifdef SV_SHARED_LIBRARY
TEST(SonarvelleSeparator, SharedLibraryExportsOnlyTheClass) {
  // Appended piece by piece: GCC 12 misreads `string&& + "long path"` as a write past the end.
  std::string command = "nm -DC --defined-only '";
  command += SV_SHARED_LIBRARY;
  command += "'";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char line[1024];
  int symbols = 0;
  while (std::fgets(line, sizeof line, pipe)) {
    ++symbols;
    EXPECT_NE(std::strstr(line, " SonarvelleSeparator::"), nullptr) << line;
  }
  EXPECT_EQ(pclose(pipe), 0);
  EXPECT_GE(symbols, 11);  // constructor, destructor, eight getters and process at least
}
#endif

}  // namespace
