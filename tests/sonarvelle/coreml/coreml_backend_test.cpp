// CoreMLBackend over the FakeRuntime: the package payload, feature naming, configuration,
// backend names, the checks against the core's tensors and the copies of `run`.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "coreml/coreml_backend.h"
#include "coreml/mlpackage.h"
#include "ml/fake_runtime.h"
#include "ml/ml.h"

namespace {

using nlohmann::json;
using Bytes = std::vector<std::uint8_t>;

// The core's tensors in these tests: a 1x4x2x3 input, two stems of it, 8 floats of memory.
const std::array<unsigned, 4> kIn = {1, 4, 2, 3};
const std::array<unsigned, 4> kOut = {2, 4, 2, 3};
// 1*4*2*3 gives 24 input elements and two stems give 48, so output element i belongs to input
// element i % 24. The memory takes 8 floats, or 32 bytes.
constexpr std::size_t kInCount = 24, kOutCount = 48, kMemoryCount = 8;
constexpr std::uint32_t kMemoryBytes = kMemoryCount * 4;
// Far from any value the tests produce: inputs lie between -2 and 3.75 and memory values between 0
// and 71, so a surviving sentinel means the element was not written.
constexpr float kSentinel = -777.0f;

json feature(const std::string& name, const std::string& type, std::vector<std::int64_t> shape) {
  return {{"name", name}, {"type", type}, {"shape", shape}};
}
// Works on a copy, so a shared base feature stays as it was. Keys already present are replaced,
// which is how cases change a shape, type or name.
json with(json j, const json& extra) {
  j.update(extra);
  return j;
}
// The feature lists are vectors, not json: a braced list of one json would be that json itself
// under clang, and an array of it under gcc.
json model(std::vector<json> inputs, std::vector<json> outputs) {
  return {{"inputs", json(std::move(inputs))}, {"outputs", json(std::move(outputs))}};
}

// input + memory_in -> output (each stem a copy of the input) + memory_out (memory_in + 1).
json standardModel(const std::string& type = "float32") {
  // The type applies to input and output only; the memory stays float32 whatever is passed.
  return model({feature("input", type, {1, 4, 2, 3}), feature("memory_in", "float32", {8})},
               {feature("output", type, {2, 4, 2, 3}),
                with(feature("memory_out", "float32", {8}), {{"source", "memory_in"}, {"add", 1}})});
}
json statelessModel() { return model({feature("input", "float32", {1, 4, 2, 3})}, {feature("output", "float32", {2, 4, 2, 3})}); }

std::string specText(const json& j) { return std::string(ml::FakeRuntime::kMagic) + j.dump(); }

// u32 manifestLength | manifest (+ NUL) | files. manifestLength defaults to the manifest's size.
Bytes packagePayload(const std::string& manifest, const std::vector<std::string>& files, bool nul = true,
                     std::optional<std::uint32_t> manifestLength = std::nullopt) {
  // The length counts the NUL when there is one. Passing a length explicitly lets the header
  // disagree with the bytes that follow, for the out of range cases.
  const std::uint32_t n = manifestLength.value_or(static_cast<std::uint32_t>(manifest.size() + (nul ? 1 : 0)));
  // Low byte first: a length of 300 is stored as 44, 1, 0, 0.
  Bytes p = {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n >> 16),
             static_cast<std::uint8_t>(n >> 24)};
  p.insert(p.end(), manifest.begin(), manifest.end());
  if (nul) p.push_back(0);
  // Files follow each other without padding or separators; only the sizes in the manifest tell
  // where one ends and the next begins.
  for (const auto& f : files) p.insert(p.end(), f.begin(), f.end());
  return p;
}

// Caller-side memory for one run, with guard elements behind the output and both memory slots.
// Each test takes a fresh one, so the sentinels show what that single run wrote.
struct Buffers {
  std::vector<float> input = std::vector<float>(kInCount);
  std::vector<float> output = std::vector<float>(kOutCount + 8, kSentinel);  // 8 sentinels past the end
  std::vector<float> memoryIn = std::vector<float>(kMemoryCount + 8, kSentinel);
  std::vector<float> memoryOut = std::vector<float>(kMemoryCount + 8, kSentinel);
  Buffers() {
    // Steps of a quarter are exact in binary floating point, also after adding a small whole
    // number, so results can be compared with == instead of a tolerance.
    for (std::size_t i = 0; i < kInCount; ++i) input[i] = 0.25f * static_cast<float>(i) - 2;
    for (std::size_t i = 0; i < kMemoryCount; ++i) memoryIn[i] = static_cast<float>(10 * i);
  }
  // Memory pointers are passed even to models without memory, which lets tests check that such a
  // model leaves them alone.
  const char* run(sv::CoreMLBackend& b) { return b.run(input.data(), output.data(), memoryIn.data(), memoryOut.data()); }
  // Both stems must repeat the input: elements 0 and 24 are each input[0] + add. The guard
  // elements past the 48 are checked as well, so a copy that is too long fails here too.
  bool outputIsInputPlus(float add) const {
    for (std::size_t i = 0; i < kOutCount; ++i)
      if (output[i] != input[i % kInCount] + add) return false;
    return tailUntouched(output, kOutCount);
  }
  static bool tailUntouched(const std::vector<float>& v, std::size_t from) {
    for (std::size_t i = from; i < v.size(); ++i)
      if (v[i] != kSentinel) return false;
    return true;
  }
  // The first 8 elements of memoryIn hold real values, so only its guards are checked; memoryOut
  // must be sentinels from the very start.
  bool memoryUntouched() const { return tailUntouched(memoryIn, kMemoryCount) && tailUntouched(memoryOut, 0); }
};

// Installs a fresh fake runtime for each test and records what is logged. scoped is initialised
// from runtime and so has to be declared after it. Backends are locals of the test bodies, so they
// are gone before the payloads they point into.
class CoreMLBackendTest : public ::testing::Test {
protected:
  std::shared_ptr<ml::FakeRuntime> runtime = std::make_shared<ml::FakeRuntime>();
  ml::ScopedRuntime scoped{runtime};
  std::mutex logMutex;
  std::vector<std::string> logged;
  // Adding to the end of a deque leaves its existing elements in place, so earlier backends keep
  // valid pointers while a test opens more of them.
  std::deque<Bytes> payloads;  // the backend uses its payload in place

  void SetUp() override {
    ml::setLogSink([this](std::string_view m) {
      std::lock_guard lock(logMutex);
      logged.emplace_back(m);
    });
  }
  // The sink captures this, so it has to be removed before the fixture is destroyed.
  void TearDown() override { ml::setLogSink({}); }

  // Takes the payload by value and stores it before the backend sees it, so a caller may pass a
  // temporary. The returned backend can hold an error; tests check that themselves.
  std::unique_ptr<sv::CoreMLBackend> open(Bytes payload, bool packaged, bool cpuOnly = false, bool fp16 = false,
                                          std::uint32_t memoryStateSize = kMemoryBytes) {
    payloads.push_back(std::move(payload));
    const Bytes& p = payloads.back();
    return std::make_unique<sv::CoreMLBackend>(p.data(), static_cast<std::uint32_t>(p.size()), packaged, cpuOnly, kIn,
                                               kOut, fp16, memoryStateSize);
  }
  // Opens the unpackaged form: the payload is the model text itself, with no manifest in front.
  std::unique_ptr<sv::CoreMLBackend> openSpec(const json& j, bool cpuOnly = false, bool fp16 = false,
                                              std::uint32_t memoryStateSize = kMemoryBytes) {
    const std::string text = specText(j);
    return open(Bytes(text.begin(), text.end()), false, cpuOnly, fp16, memoryStateSize);
  }
};

// Gives a null error a printable text, so success and failure go through the same string
// comparison and a mismatch shows the actual message.
std::string errorText(const sv::CoreMLBackend& b) { return b.error ? b.error : "(none)"; }

// ---- package payload ----------------------------------------------------------------------

TEST_F(CoreMLBackendTest, PackagePayloadCases) {
  // The model requires one blob, so a package opens only when its files land where they should.
  const std::string modelText = specText(with(statelessModel(), {{"blobs", {{{"path", "weights/w.bin"}, {"size", 3}, {"first", 0xAB}}}}}));
  // Matches what the model asks of its blob: 3 bytes, the first being 0xAB. A file read from a
  // wrong offset would not begin with that byte.
  const std::string blob = "\xAB\x01\x02";
  const std::string specSize = std::to_string(modelText.size());
  const std::string modelEntry = R"({"path":"model.mlmodel","size":)" + specSize + "}";
  const std::string blobEntry = R"({"path":"weights/w.bin","size":3})";
  struct Case {
    const char* name;
    Bytes payload;
    const char* error;  // null: opens
  };
  // Expected errors follow from how files are located: each accepted entry takes its size from the
  // running position, and a skipped entry takes nothing. A manifest length of 0xFFFFFFFF matters
  // because adding the 4 header bytes in 32 bits would wrap to 3 and look as if it fitted. The
  // size of 2^64-1 probes the same kind of sum for files, and modelText.size() + 1 is the smallest
  // size that does not fit.
  const Case cases[] = {
      {"model and blob", packagePayload("[" + modelEntry + "," + blobEntry + "]", {modelText, blob}), nullptr},
      {"blob first", packagePayload("[" + blobEntry + "," + modelEntry + "]", {blob, modelText}), nullptr},
      {"fractional size skipped, next entry reads from the same place",
       packagePayload(R"([{"path":"skipped","size":12.5},)" + modelEntry + "," + blobEntry + "]", {modelText, blob}), nullptr},
      {"entries without both keys skipped",
       packagePayload(R"([1,"x",{"path":"a"},{"size":3},{"path":7,"size":3},{"path":"b","size":"3"},)" + modelEntry +
                          "," + blobEntry + "]",
                      {modelText, blob}),
       nullptr},
      {"file reaching the very end", packagePayload("[" + modelEntry + "," + blobEntry + "]", {modelText, blob}), nullptr},
      {"not JSON", packagePayload("model.mlmodel", {modelText}), "mlpackage json parse failed"},
      {"JSON object", packagePayload(R"({"path":"model.mlmodel","size":)" + specSize + "}", {modelText}), "mlpackage json parse failed"},
      {"text after the JSON", packagePayload("[" + modelEntry + "] x", {modelText}), "mlpackage json parse failed"},
      {"empty array", packagePayload("[]", {modelText}), "mlpackage is empty"},
      {"no entry qualifies", packagePayload(R"([{"path":"model.mlmodel"},{"size":3}])", {modelText}), "mlpackage is empty"},
      {"no model.mlmodel", packagePayload("[" + blobEntry + "]", {blob}), "mlpackage has no model.mlmodel"},
      {"blob left out", packagePayload("[" + modelEntry + "]", {modelText}), "model asset creation failed"},
      {"under 4 bytes", Bytes{1, 0, 0}, "mlpackage manifest out of range"},
      {"manifest without its NUL", packagePayload("[" + modelEntry + "]", {modelText}, false), "mlpackage manifest out of range"},
      {"manifest length past the end", packagePayload("[]", {}, true, 1000), "mlpackage manifest out of range"},
      {"manifest length near 2^32", packagePayload("[]", {}, true, 0xFFFFFFFFu), "mlpackage manifest out of range"},
      {"negative size", packagePayload(R"([{"path":"x","size":-1},)" + modelEntry + "]", {modelText}), "mlpackage file out of range"},
      {"size one past the end",
       packagePayload(R"([{"path":"model.mlmodel","size":)" + std::to_string(modelText.size() + 1) + "}]", {modelText}),
       "mlpackage file out of range"},
      {"size 2^64-1", packagePayload(R"([{"path":"x","size":18446744073709551615}])", {modelText}), "mlpackage file out of range"},
  };
  for (const auto& c : cases) {
    // The error is the whole result of a case, as construction itself reads the manifest and loads
    // the model.
    auto backend = open(c.payload, /*packaged=*/true);
    EXPECT_EQ(errorText(*backend), c.error ? c.error : "(none)") << c.name;
  }
  // Only the asset failure carries a runtime error, and that one is logged.
  EXPECT_EQ(logged, std::vector<std::string>{"missing blob weights/w.bin"});
}

TEST(PackagePayload, FilesAreViewsIntoThePayload) {
  const Bytes payload = packagePayload(
      R"([{"path":"w","size":2},{"path":"model.mlmodel","size":3},{"path":"w","size":1},{"path":"empty","size":0}])",
      {"ab", "SPC", "c"});
  sv::PackageContents contents;
  ASSERT_EQ(sv::readPackagePayload(payload.data(), static_cast<std::uint32_t>(payload.size()), contents), nullptr);
  // The files take the last 6 bytes: "ab" at 0, "SPC" at 2, "c" at 5 and the empty file at the
  // end. Comparing addresses rather than contents proves that nothing was copied, so the payload
  // must outlive contents.
  const std::uint8_t* files = payload.data() + payload.size() - 6;
  EXPECT_EQ(contents.definition.bytes, files + 2);
  EXPECT_EQ(contents.definition.length, 3u);
  // Four entries leave two blobs: the two named "w" share one key, and the model definition is
  // kept apart from the blobs.
  ASSERT_EQ(contents.blobs.size(), 2u);
  EXPECT_EQ(contents.blobs.at("w").bytes, files + 5);  // a repeated path: the later file wins
  EXPECT_EQ(contents.blobs.at("empty").length, 0u);
}

// ---- feature names ------------------------------------------------------------------------

TEST_F(CoreMLBackendTest, FeatureNamingCases) {
  // The constant added to the input reveals which output the backend picked: with output_a adding
  // 10 and output_b adding 20, a result of input + 20 can only come from output_b.
  auto out = [](const std::string& name, float add, std::string source = "input") {
    return with(feature(name, "float32", {2, 4, 2, 3}), {{"add", add}, {"source", source}});
  };
  // Reads memory_in by default; cases with another memory input name, or with none, replace the
  // source.
  auto memOut = [](const std::string& name) {
    return with(feature(name, "float32", {8}), {{"source", "memory_in"}, {"add", 1}});
  };
  const json memIn = feature("memory_in", "float32", {8});
  struct Case {
    const char* name;
    json model;
    std::optional<float> outputAdd;  // what `output` holds: input + this; nullopt: the run fails
    // When false, the run must leave both memory buffers alone although it is given pointers to
    // them. The failing case never reaches this check.
    bool memoryUsed;
  };
  // Names are matched by their beginning, without regard to case. When nothing matches, the first
  // feature is taken and memory is not used, even if a feature carries a memory name. In the case
  // without an input prefix, memory_in has no type at all and the model still opens, since that
  // feature is ignored.
  const Case cases[] = {
      {"plain names", model({feature("input", "float32", {1, 4, 2, 3}), memIn}, {out("output", 0), memOut("memory_out")}), 0.0f, true},
      {"case does not matter",
       model({feature("INPUT_spec", "float32", {1, 4, 2, 3}), with(memIn, {{"name", "Memory_In"}})},
             {out("Output_Stems", 0, "INPUT_spec"), with(memOut("MEMORY_next"), {{"source", "Memory_In"}})}),
       0.0f, true},
      {"memory listed first", model({memIn, feature("input", "float32", {1, 4, 2, 3})}, {memOut("memory_out"), out("output", 0)}), 0.0f, true},
      {"a later output match wins", model({feature("input", "float32", {1, 4, 2, 3})}, {out("output_a", 10), out("output_b", 20)}), 20.0f, false},
      {"no output prefix: the first output, memory ignored",
       model({feature("input", "float32", {1, 4, 2, 3})}, {out("stems", 5), out("other", 6), with(memOut("memory_out"), {{"source", "input"}})}), 5.0f, false},
      {"no input prefix: the first input, no memory input",
       model({feature("spectrum", "float32", {1, 4, 2, 3}), {{"name", "memory_in"}}}, {out("output", 3, "spectrum")}), 3.0f, false},
      {"memory input but its output unnamed", model({feature("input", "float32", {1, 4, 2, 3}), memIn}, {out("output", 0), memOut("state")}),
       std::nullopt, true},
  };
  for (const auto& c : cases) {
    auto backend = openSpec(c.model);
    // The message after << is evaluated only when the assertion fails, so a null error is never
    // streamed.
    ASSERT_EQ(backend->error, nullptr) << c.name << ": " << backend->error;
    Buffers b;
    const char* result = b.run(*backend);
    // A memory input without a recognised memory output passes opening and is reported by the run.
    if (!c.outputAdd) {
      EXPECT_STREQ(result, "no memory tensor") << c.name;
      continue;
    }
    ASSERT_EQ(result, nullptr) << c.name << ": " << result;
    EXPECT_TRUE(b.outputIsInputPlus(*c.outputAdd)) << c.name;
    if (c.memoryUsed) {
      // The inputs are 0, 10, 20 and so on, so besides the added 1 this also catches elements
      // copied in the wrong order: element 3 must be 31.
      for (std::size_t i = 0; i < kMemoryCount; ++i) EXPECT_EQ(b.memoryOut[i], b.memoryIn[i] + 1) << c.name;
      EXPECT_TRUE(Buffers::tailUntouched(b.memoryOut, kMemoryCount)) << c.name;
    } else {
      EXPECT_TRUE(b.memoryUntouched()) << c.name;
    }
  }
}

// ---- open errors and the checks against the core's tensors ------------------------------------

TEST_F(CoreMLBackendTest, OpenErrors) {
  // Valid building blocks: each failing case swaps or changes one of them, so the error can be
  // tied to that one difference.
  const json input = feature("input", "float32", {1, 4, 2, 3});
  const json output = feature("output", "float32", {2, 4, 2, 3});
  const json memIn = feature("memory_in", "float32", {8});
  const json memOut = with(feature("memory_out", "float32", {8}), {{"source", "memory_in"}});
  struct Case {
    const char* name;
    json model;
    const char* error;
    // Defaults describe a float32 core with 32 bytes of memory, so a case spells out these two
    // only when it departs from that.
    bool fp16 = false;
    std::uint32_t memoryStateSize = kMemoryBytes;
  };
  // Element counts and types must agree for input and output, while memory is compared by size in
  // bytes. Nine floats are 36 bytes against slots of 32 and are refused; sixteen float16 values
  // are 32 bytes and fit. With kMemoryStateSizeUnknown there is no slot size to compare with, so
  // memory input and output are held against each other: 16 floats out for 8 in fails, 8 for 8
  // opens. An int32 memory output has the right size and is still refused for its type.
  const Case cases[] = {
      {"no inputs", model(json::array(), {output}), "the model has no inputs"},
      {"input not a tensor", model({{{"name", "input"}}}, {output}), "model input is not a tensor"},
      {"input without dimensions", model({feature("input", "float32", {})}, {output}), "model input has no dimensions"},
      {"memory input not a tensor", model({input, {{"name", "memory_in"}}}, {output, memOut}), "model memory input is not a tensor"},
      {"memory input without dimensions", model({input, feature("memory_in", "float32", {})}, {output, memOut}),
       "model memory input has no dimensions"},
      {"failing load", with(standardModel(), {{"failLoad", true}}), "model asset load failed"},
      {"input with more elements", model({feature("input", "float32", {1, 4, 2, 4})}, {output}),
       "model input does not match the model description"},
      {"input of another element type", model({feature("input", "float16", {1, 4, 2, 3})}, {output}),
       "model input does not match the model description"},
      {"float32 input of an fp16 model", standardModel("float32"), "model input does not match the model description", true},
      {"input dimension overflowing 32-bit strides", model({feature("input", "float32", {1, 4, 2, 3, 1ll << 40})}, {output}),
       "model input does not match the model description"},
      {"more output elements", model({input}, {feature("output", "float32", {3, 4, 2, 3})}),
       "model output does not match the model description"},
      {"int32 output", model({input}, {feature("output", "int32", {2, 4, 2, 3})}), "model output does not match the model description"},
      {"float16 output of a float32 model", model({input}, {feature("output", "float16", {2, 4, 2, 3})}),
       "model output does not match the model description"},
      {"no outputs", model({input}, json::array()), "model output does not match the model description"},
      {"memory larger than the core's slots", model({input, feature("memory_in", "float32", {9})}, {output, memOut}),
       "model memory state does not match the model description"},
      {"memory while the core has none", standardModel(), "model memory state does not match the model description", false, 0},
      {"memory output larger than its input", model({input, memIn}, {output, with(memOut, {{"shape", json::array({16})}})}),
       "model memory state does not match the model description", false, sv::CoreMLBackend::kMemoryStateSizeUnknown},
      {"int32 memory output", model({input, memIn}, {output, with(memOut, {{"type", "int32"}})}),
       "model memory state does not match the model description"},
      {"memory of an unknown element type", model({input, with(memIn, {{"type", 0x30020}})}, {output, memOut}),
       "model memory state does not match the model description"},
      // Accepted: what the model leaves open is checked on every run instead.
      {"output shape left open", model({input}, {feature("output", "float32", {})}), nullptr},
      {"output type left open", model({input}, {{{"name", "output"}}}), nullptr},
      {"float16 memory of matching size", model({input, feature("memory_in", "float16", {16})},
                                                {output, with(memOut, {{"type", "float16"}, {"shape", json::array({16})}})}),
       nullptr},
      {"memory size not passed: input and output agree", standardModel(), nullptr, false, sv::CoreMLBackend::kMemoryStateSizeUnknown},
      {"memory slots the model does not use", statelessModel(), nullptr},
  };
  for (const auto& c : cases) {
    auto backend = openSpec(c.model, false, c.fp16, c.memoryStateSize);
    EXPECT_EQ(errorText(*backend), c.error ? c.error : "(none)") << c.name;
  }
  // Of all these cases only the failing load brings a message from the runtime. The mismatches are
  // found by the backend's own checks, which log nothing.
  EXPECT_EQ(logged, std::vector<std::string>{"fake model failed to load"});
}

TEST_F(CoreMLBackendTest, AssetCreationFailureIsLogged) {
  // The text lacks the magic prefix, so the fake refuses it while creating the asset, before any
  // load.
  const std::string text = "not a model";
  auto backend = open(Bytes(text.begin(), text.end()), false);
  EXPECT_EQ(errorText(*backend), "model asset creation failed");
  // The runtime's own message goes to the log, while the caller sees only the general error.
  EXPECT_EQ(logged, std::vector<std::string>{"not a fake model definition"});
}

// Uses TEST rather than the fixture, so no fake runtime is installed and the default one answers.
// Both payload forms must then fail at asset creation without a log line.
TEST(CoreMLBackendDefaultRuntime, FailsQuietlyWithoutAModelRuntime) {
  std::vector<std::string> logged;
  ml::setLogSink([&](std::string_view m) { logged.emplace_back(m); });
  const std::string modelText = specText(standardModel());
  const Bytes package = packagePayload(R"([{"path":"model.mlmodel","size":)" + std::to_string(modelText.size()) + "}]", {modelText});
  for (bool packaged : {false, true}) {
    // Declared before the backend and so destroyed after it, which keeps the bytes alive for as
    // long as they are in use.
    const Bytes payload = packaged ? package : Bytes(modelText.begin(), modelText.end());
    sv::CoreMLBackend backend(payload.data(), static_cast<std::uint32_t>(payload.size()), packaged, false, kIn, kOut, false);
    EXPECT_STREQ(backend.error, "model asset creation failed");
    // The name is set even when opening fails, so it can be shown together with the error.
    EXPECT_STREQ(backend.name, "CoreML CPU");
  }
  ml::setLogSink({});
  EXPECT_TRUE(logged.empty());
}

// ---- configuration and names ------------------------------------------------------------------

TEST_F(CoreMLBackendTest, ComputeUnitsFollowCpuOnlyAndTheForm) {
  const std::string modelText = specText(statelessModel());
  const Bytes package = packagePayload(R"([{"path":"model.mlmodel","size":)" + std::to_string(modelText.size()) + "}]", {modelText});
  struct Case {
    bool packaged, cpuOnly;
    ml::ComputeUnits units;
  };
  // cpuOnly decides first, whatever the form. Without it, a package is limited to CPU and GPU,
  // while the plain form may use all units.
  const Case cases[] = {{false, false, ml::ComputeUnits::All},
                        {true, false, ml::ComputeUnits::CpuAndGpu},
                        {false, true, ml::ComputeUnits::CpuOnly},
                        {true, true, ml::ComputeUnits::CpuOnly}};
  for (const auto& c : cases) {
    // The package is copied into each call, so one payload serves both packaged cases.
    auto backend = c.packaged ? open(package, true, c.cpuOnly) : openSpec(statelessModel(), c.cpuOnly);
    ASSERT_EQ(backend->error, nullptr);
  }
  const auto configurations = runtime->configurations();
  // One configuration is recorded per opening, in order, so entry i belongs to case i. The size is
  // asserted first because the loop indexes by case.
  ASSERT_EQ(configurations.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(configurations[i].computeUnits, cases[i].units) << i;
    EXPECT_EQ(configurations[i].modelDisplayName, "Sonarvelle");
    EXPECT_FALSE(configurations[i].allowLowPrecisionAccumulationOnGpu);
  }
}

TEST_F(CoreMLBackendTest, NameComesFromTheDevicesPresent) {
  using K = ml::ComputeDeviceKind;
  const ml::ComputeDevice cpu{K::Cpu, "cpu"}, gpu{K::Gpu, "gpu"}, ne{K::NeuralEngine, "ane"};
  struct Case {
    std::vector<ml::ComputeDevice> devices;
    bool cpuOnly;
    bool failOpen;
    const char* name;
  };
  // The Neural Engine wins over a GPU in either order of the list, and a CPU alone or an empty
  // list gives the CPU name. cpuOnly overrides the devices present, and a failed load does not
  // change the choice.
  const Case cases[] = {
      {{}, false, false, "CoreML CPU"},
      {{cpu}, false, false, "CoreML CPU"},
      {{cpu, gpu}, false, false, "CoreML GPU"},
      {{gpu, ne}, false, false, "CoreML Neural Engine"},
      {{ne, gpu}, false, false, "CoreML Neural Engine"},
      {{gpu, ne}, true, false, "CoreML CPU"},
      {{gpu}, false, true, "CoreML GPU"},
      {{ne}, true, true, "CoreML CPU"},
  };
  for (const auto& c : cases) {
    // The list has to be in place before opening, since the name is chosen while the backend is
    // constructed.
    runtime->setComputeDevices(c.devices);
    auto backend = openSpec(c.failOpen ? with(statelessModel(), {{"failLoad", true}}) : statelessModel(), c.cpuOnly);
    EXPECT_EQ(backend->error != nullptr, c.failOpen);
    EXPECT_STREQ(backend->name, c.name) << c.devices.size() << " devices, cpuOnly " << c.cpuOnly;
  }
}

// ---- run ----------------------------------------------------------------------------------

TEST_F(CoreMLBackendTest, RunCopiesOutputAndMemory) {
  auto backend = openSpec(standardModel());
  ASSERT_EQ(backend->error, nullptr);
  Buffers b;
  ASSERT_EQ(b.run(*backend), nullptr);
  // Covers both stems and the guards behind them; the memory output is checked separately below.
  EXPECT_TRUE(b.outputIsInputPlus(0));
  for (std::size_t i = 0; i < kMemoryCount; ++i) EXPECT_EQ(b.memoryOut[i], b.memoryIn[i] + 1);
  EXPECT_TRUE(Buffers::tailUntouched(b.memoryOut, kMemoryCount));
}

TEST_F(CoreMLBackendTest, OutputCopyCases) {
  const json input = feature("input", "float32", {1, 4, 2, 3});
  struct Case {
    const char* name;
    json output;
    const char* error;
  };
  // Strides count elements. The dense ones for 2x4x2x3 are 24, 6, 3, 1, so element [1][2][1][2]
  // belongs at 24+12+3+2 = 41 in the output. The padded layout stores it at 64+32+8+2 = 106 and
  // the column-major one at 1+4+8+32 = 45; both must arrive at 41. The other cases declare an
  // acceptable output, or leave it open, and then produce something else, which can only be
  // noticed when the result arrives.
  const Case cases[] = {
      {"padded rows delivered dense", with(feature("output", "float32", {2, 4, 2, 3}), {{"strides", {64, 16, 8, 1}}}), nullptr},
      {"column-major storage delivered row-major", with(feature("output", "float32", {2, 4, 2, 3}), {{"strides", {1, 2, 8, 16}}}), nullptr},
      {"int32 produced", with(feature("output", "float32", {2, 4, 2, 3}), {{"producedType", "int32"}}), "no output tensor"},
      {"float64 produced", with(feature("output", "float32", {2, 4, 2, 3}), {{"producedType", "float64"}}), "no output tensor"},
      {"float16 produced for a float32 model", with(feature("output", "float32", {2, 4, 2, 3}), {{"producedType", "float16"}}),
       "no output tensor"},
      {"more elements produced than described", with(feature("output", "float32", {2, 4, 2, 3}), {{"producedShape", {3, 4, 2, 3}}}),
       "no output tensor"},
      {"fewer elements produced", with(feature("output", "float32", {2, 4, 2, 3}), {{"producedShape", {1, 4, 2, 3}}}), "no output tensor"},
      {"not a multi-array", {{"name", "output"}}, "no output tensor"},
  };
  for (const auto& c : cases) {
    auto backend = openSpec(model({input}, {c.output}));
    // Even the cases with an error open cleanly: what is produced is judged by the run alone.
    ASSERT_EQ(backend->error, nullptr) << c.name;
    Buffers b;
    const char* result = b.run(*backend);
    EXPECT_EQ(std::string(result ? result : "(none)"), c.error ? c.error : "(none)") << c.name;
    if (!c.error) {
      EXPECT_TRUE(b.outputIsInputPlus(0)) << c.name;
    }
    // Checked for refused outputs too: three stems would be 72 elements, and copying them would
    // run over the guards that start at 48.
    EXPECT_TRUE(Buffers::tailUntouched(b.output, kOutCount)) << c.name;
  }
}

TEST_F(CoreMLBackendTest, MemoryOutputOfAnotherSizeIsRefusedAtRun) {
  // The declared shape of 8 floats satisfies the checks at opening; the 12 produced are seen only
  // in the run.
  auto backend = openSpec(model({feature("input", "float32", {1, 4, 2, 3}), feature("memory_in", "float32", {8})},
                                {feature("output", "float32", {2, 4, 2, 3}),
                                 with(feature("memory_out", "float32", {8}), {{"source", "memory_in"}, {"producedShape", json::array({12})}})}));
  ASSERT_EQ(backend->error, nullptr);
  Buffers b;
  EXPECT_STREQ(b.run(*backend), "no memory tensor");
  // Checking from 0 shows that the size is compared before anything is copied, so not even the
  // first 8 floats are written.
  EXPECT_TRUE(Buffers::tailUntouched(b.memoryOut, 0));
}

TEST_F(CoreMLBackendTest, Float16IsCopiedRaw) {
  auto backend = openSpec(model({feature("input", "float16", {1, 4, 2, 3})}, {feature("output", "float16", {2, 4, 2, 3})}),
                          false, /*fp16=*/true);
  ASSERT_EQ(backend->error, nullptr);
  // Bit patterns a float round trip would change: NaN payloads, signed zero, subnormals.
  std::vector<std::uint16_t> in(kInCount), out(kOutCount + 4, 0xBEEF);
  // The pattern starts at the NaN 0x7C01; i = 3 gives 0x7F34, another NaN, and i = 4 gives 0x8045,
  // a negative subnormal. Elements 1 and 2 are then overwritten with negative zero and the
  // smallest subnormal.
  for (std::size_t i = 0; i < kInCount; ++i) in[i] = static_cast<std::uint16_t>(0x7C01 + 0x0111 * i);
  in[1] = 0x8000;
  in[2] = 0x0001;
  // Null memory pointers are accepted here because the model has no memory input.
  ASSERT_EQ(backend->run(in.data(), out.data(), nullptr, nullptr), nullptr);
  // Compared as integers, since a NaN is not equal to itself as a float and -0 would pass for +0.
  for (std::size_t i = 0; i < kOutCount; ++i) ASSERT_EQ(out[i], in[i % kInCount]) << i;
  for (std::size_t i = kOutCount; i < out.size(); ++i) EXPECT_EQ(out[i], 0xBEEF);
}

TEST_F(CoreMLBackendTest, RunErrors) {
  // Makes the first prediction fail, so the plain run below has to come before the other calls.
  auto backend = openSpec(with(standardModel(), {{"failPredict", json::array({1})}}));
  ASSERT_EQ(backend->error, nullptr);
  Buffers b;
  EXPECT_STREQ(b.run(*backend), "prediction error");
  // From here each call leaves out one pointer and keeps the other three valid, so the message can
  // be tied to that pointer.
  EXPECT_STREQ(backend->run(nullptr, b.output.data(), b.memoryIn.data(), b.memoryOut.data()), "input tensor is null");
  EXPECT_STREQ(backend->run(b.input.data(), b.output.data(), nullptr, b.memoryOut.data()), "memory tensor is null");
  // A null destination gives the same message as a result that lacks a usable output tensor; the
  // memory output below behaves likewise.
  EXPECT_STREQ(backend->run(b.input.data(), nullptr, b.memoryIn.data(), b.memoryOut.data()), "no output tensor");
  EXPECT_STREQ(backend->run(b.input.data(), b.output.data(), b.memoryIn.data(), nullptr), "no memory tensor");
  EXPECT_EQ(b.run(*backend), nullptr);  // nothing sticks: the next call succeeds
  EXPECT_TRUE(b.outputIsInputPlus(0));
}

}  // namespace
