// The separator running its models through the CoreML backend: with the FakeRuntime the memory
// state goes round, half precision and retries work end to end; with the default runtime a
// layer-file model runs on the CPU engine.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "container_writer.h"
#include "ml/fake_runtime.h"
#include "ml/ml.h"
#include "sonarvelle/SonarvelleSeparator.h"

namespace {

using nlohmann::json;
using Bytes = std::vector<std::uint8_t>;

// A small block model: stereo, two stems, chunks of 256 frames with the default overlap of 16,
// five STFT frames of 64 bins plus Nyquist. Its tensors are {1|2, 4, 5, 65}.
constexpr unsigned kChunk = 256, kOverlap = 16, kHop = kChunk - kOverlap;
const std::vector<std::int64_t> kInShape = {1, 4, 5, 65}, kOutShape = {2, 4, 5, 65};

std::string description(const json& extra = json::object()) {
  json d = {{"numChannels", 2}, {"chunkSize", kChunk}, {"samplerate", 44100}, {"stemNames", {"vocals", "drums"}},
            {"stftFrames", 5}, {"numBins", 65}};
  d.update(extra);
  return d.dump();
}

json feature(const std::string& name, const std::string& type, std::vector<std::int64_t> shape) {
  return {{"name", name}, {"type", type}, {"shape", shape}};
}

// Each stem is the input spectrum unchanged, so each separated stem reproduces the input.
json copyModel(const std::string& type = "float32") {
  return {{"inputs", {feature("input", type, kInShape)}}, {"outputs", {feature("output", type, kOutShape)}}};
}

Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }
Bytes specPayload(const json& model) { return bytesOf(std::string(ml::FakeRuntime::kMagic) + model.dump()); }

Bytes container(const std::string& desc, const Bytes& payload, const Bytes* memoryState = nullptr) {
  return sv::tools::makeContainer(desc, payload, memoryState, nullptr);
}

// Deterministic stereo test signal in [-0.5, 0.5].
struct Signal {
  std::vector<float> left, right;
  explicit Signal(std::size_t frames) : left(frames), right(frames) {
    std::uint32_t x = 12345;
    for (std::size_t i = 0; i < frames; ++i) {
      x = x * 1664525u + 1013904223u;
      left[i] = static_cast<float>(x >> 8) / 16777216.0f - 0.5f;
      right[i] = 0.4f * std::sin(0.05f * static_cast<float>(i));
    }
  }
};

// Feeds `frames` frames starting at `from` (planar float) and returns process()'s result. On
// success the largest difference between every stem and the input it came from is added to
// `maxError` (output frame k of the stream is input frame k).
unsigned feed(SonarvelleSeparator& s, const Signal& in, std::size_t from, unsigned frames, std::size_t& produced,
              double& maxError) {
  void* inputs[2] = {const_cast<float*>(in.left.data() + from), const_cast<float*>(in.right.data() + from)};
  void** outputs = nullptr;
  const unsigned n = s.process(inputs, frames, &outputs);
  if (n == 0xFFFFFFFFu) return n;
  for (unsigned stem = 0; stem < 2; ++stem) {
    const auto* l = static_cast<const float*>(outputs[stem * 2]);
    const auto* r = static_cast<const float*>(outputs[stem * 2 + 1]);
    for (unsigned i = 0; i < n; ++i) {
      maxError = std::max(maxError, std::abs(double(l[i]) - in.left[produced + i]));
      maxError = std::max(maxError, std::abs(double(r[i]) - in.right[produced + i]));
    }
  }
  produced += n;
  return n;
}

class SeparatorCoreMLTest : public ::testing::Test {
protected:
  std::shared_ptr<ml::FakeRuntime> runtime = std::make_shared<ml::FakeRuntime>();
  ml::ScopedRuntime scoped{runtime};
};

TEST_F(SeparatorCoreMLTest, MemoryStateGoesRoundTheTwoSlots) {
  json model = copyModel();
  model["inputs"].push_back(feature("memory_in", "float32", {2}));
  model["outputs"].push_back({{"name", "memory_out"}, {"type", "float32"}, {"shape", {2}}, {"source", "memory_in"}, {"add", 1}});
  const float initial[2] = {5, 0};
  const Bytes memory(reinterpret_cast<const std::uint8_t*>(initial), reinterpret_cast<const std::uint8_t*>(initial) + 8);
  Bytes c = container(description({{"memoryStateSize", 8}}), specPayload(model), &memory);
  runtime->setComputeDevices({{ml::ComputeDeviceKind::Gpu, "gpu"}});

  SonarvelleSeparator s(c.data(), static_cast<unsigned>(c.size()), 0, 0, -1);
  ASSERT_EQ(s.getInitializationError(), nullptr) << s.getInitializationError();
  EXPECT_STREQ(s.getBackendName(), "CoreML GPU");

  const Signal in(kChunk + 4 * kHop);
  std::size_t produced = 0;
  double maxError = 0;
  EXPECT_EQ(feed(s, in, 0, kChunk, produced, maxError), kHop);
  for (unsigned k = 0; k < 4; ++k) EXPECT_EQ(feed(s, in, kChunk + k * kHop, kHop, produced, maxError), kHop);
  EXPECT_EQ(runtime->inputTrace("memory_in"), (std::vector<double>{5, 6, 7, 8, 9}));
  EXPECT_LT(maxError, 1e-4);
}

TEST_F(SeparatorCoreMLTest, HalfPrecisionModelsExchangeHalfTensors) {
  Bytes c = container(description({{"fp16", 1}}), specPayload(copyModel("float16")));
  SonarvelleSeparator s(c.data(), static_cast<unsigned>(c.size()), 0, 0, -1);
  ASSERT_EQ(s.getInitializationError(), nullptr) << s.getInitializationError();

  const Signal in(kChunk + 2 * kHop);
  std::size_t produced = 0;
  double maxError = 0;
  EXPECT_EQ(feed(s, in, 0, kChunk, produced, maxError), kHop);
  EXPECT_EQ(feed(s, in, kChunk, 2 * kHop, produced, maxError), 2 * kHop);
  EXPECT_EQ(runtime->predictions(), 3u);
  // The spectra went through half precision: close to the input, but not float-exact.
  EXPECT_GT(maxError, 1e-6);
  EXPECT_LT(maxError, 1e-2);
}

TEST_F(SeparatorCoreMLTest, FailedPredictionIsRetriedByTheNextCall) {
  json model = copyModel();
  model["failPredict"] = {2};
  // The package form: the backend keeps reading the payload inside the separator's container.
  const Bytes modelText = specPayload(model);
  const std::string manifest = R"([{"path":"model.mlmodel","size":)" + std::to_string(modelText.size()) + "}]";
  const auto length = static_cast<std::uint32_t>(manifest.size() + 1);
  Bytes package = {static_cast<std::uint8_t>(length), static_cast<std::uint8_t>(length >> 8), 0, 0};
  package.insert(package.end(), manifest.begin(), manifest.end());
  package.push_back(0);
  package.insert(package.end(), modelText.begin(), modelText.end());
  Bytes c = container(description({{"MLPackage", 1}}), package);

  SonarvelleSeparator s(c.data(), static_cast<unsigned>(c.size()), 0, 0, -1);
  ASSERT_EQ(s.getInitializationError(), nullptr) << s.getInitializationError();
  ASSERT_EQ(runtime->configurations().size(), 1u);
  EXPECT_EQ(runtime->configurations()[0].computeUnits, ml::ComputeUnits::CpuAndGpu);

  const Signal in(kChunk + 2 * kHop);
  std::size_t produced = 0;
  double maxError = 0;
  EXPECT_EQ(feed(s, in, 0, kChunk, produced, maxError), kHop);
  EXPECT_EQ(feed(s, in, kChunk, kHop, produced, maxError), 0xFFFFFFFFu);
  // The pending chunk runs first, then the call's own.
  EXPECT_EQ(feed(s, in, kChunk + kHop, kHop, produced, maxError), 2 * kHop);
  EXPECT_EQ(runtime->predictions(), 4u);
  EXPECT_LT(maxError, 1e-4);
}

TEST_F(SeparatorCoreMLTest, ModelsThatDoNotFitTheDescriptionAreRefused) {
  json threeStems = copyModel();
  threeStems["outputs"][0]["shape"] = {3, 4, 5, 65};
  // A memory state of four floats where the description gives the core 8-byte slots.
  json bigMemory = copyModel();
  bigMemory["inputs"].push_back(feature("memory_in", "float32", {4}));
  bigMemory["outputs"].push_back({{"name", "memory_out"}, {"type", "float32"}, {"shape", {4}}, {"source", "memory_in"}});
  const Bytes memory(8, 0);
  // Memory features on a model whose description gives the core no memory slots at all.
  json unexpectedMemory = bigMemory;
  const std::pair<Bytes, const char*> cases[] = {
      {container(description({{"memoryStateSize", 8}}), specPayload(bigMemory), &memory),
       "model memory state does not match the model description"},
      {container(description(), specPayload(unexpectedMemory)), "model memory state does not match the model description"},
      {container(description({{"fp16", 1}}), specPayload(copyModel("float32"))), "model input does not match the model description"},
      {container(description(), specPayload(copyModel("float16"))), "model input does not match the model description"},
      {container(description(), specPayload(threeStems)), "model output does not match the model description"},
  };
  for (const auto& [bytes, error] : cases) {
    Bytes c = bytes;
    SonarvelleSeparator s(c.data(), static_cast<unsigned>(c.size()), 0, 0, -1);
    EXPECT_STREQ(s.getInitializationError(), error);
  }
}

TEST(SeparatorDefaultRuntime, LayerFileModelRunsOnTheCpuEngine) {
  const char* root = std::getenv("SONARVELLE_SDK_ROOT");
  Bytes model = sv::tools::readFile(std::string(root ? root : SV_DEV_SDK_ROOT_DIR) + "/models/vocals16cm17.crypt");
  SonarvelleSeparator s(model.data(), static_cast<unsigned>(model.size()), 44100, 0x14, -1);
  EXPECT_EQ(s.getInitializationError(), nullptr);
  EXPECT_STREQ(s.getBackendName(), "Sonarvelle CPU");

  // A model only CoreML could run has nowhere to go: the CoreML error is the one reported.
  Bytes c = container(description(), specPayload(copyModel()));
  SonarvelleSeparator t(c.data(), static_cast<unsigned>(c.size()), 0, 0, -1);
  EXPECT_STREQ(t.getInitializationError(), "model asset creation failed");
}

}  // namespace
