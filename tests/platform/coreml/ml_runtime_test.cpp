// The model-runtime layer: multi-arrays over caller memory, loading on another thread, the
// default runtime, and the FakeRuntime's definition format.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <semaphore>
#include <thread>

#include <nlohmann/json.hpp>

#include "ml/fake_runtime.h"
#include "ml/ml.h"

namespace {

using nlohmann::json;

// One call of MultiArray::wrap and its expected outcome. Strides count elements, not bytes, and an
// empty list leaves them to the array: {3, 1} is the dense layout of a 2x3 shape.
struct WrapCase {
  const char* name;
  bool nullData;
  std::vector<std::int64_t> shape;
  ml::DataType type;
  std::vector<std::int64_t> strides;
  bool ok;
};

TEST(MultiArray, WrapRefusesWhatCannotDescribeCallerMemory) {
  const auto kUnknown = static_cast<ml::DataType>(0x30020);
  // The two overflow rows need separate checks. 2^40 * 2^40 elements is 2^80, too many for 64
  // bits. The {2, 2} shape has only 4 elements, but with a stride of 2^61 its last one lies at
  // 2^61 + 1, so the extent of 2^61 + 2 elements times 4 bytes passes 2^63.
  const WrapCase cases[] = {
      {"contiguous", false, {2, 3}, ml::DataType::Float32, {3, 1}, true},
      {"strides left to the array", false, {2, 3}, ml::DataType::Float16, {}, true},
      {"null data", true, {2, 3}, ml::DataType::Float32, {3, 1}, false},
      {"empty shape", false, {}, ml::DataType::Float32, {}, false},
      {"zero dimension", false, {2, 0}, ml::DataType::Float32, {3, 1}, false},
      {"negative dimension", false, {-2, 3}, ml::DataType::Float32, {3, 1}, false},
      {"zero stride", false, {2, 3}, ml::DataType::Float32, {0, 1}, false},
      {"stride count", false, {2, 3}, ml::DataType::Float32, {1}, false},
      {"unknown type", false, {2, 3}, kUnknown, {3, 1}, false},
      {"element count overflows", false, {1ll << 40, 1ll << 40}, ml::DataType::Float32, {}, false},
      {"extent overflows", false, {2, 2}, ml::DataType::Float32, {1ll << 61, 1}, false},
  };
  // Six floats fit the 2x3 shape. wrap is told no buffer size, so refusals must come from the
  // pointer, shape, type and strides alone; having enough memory behind the pointer is up to the
  // caller.
  float storage[6] = {};
  for (const auto& c : cases) {
    ml::Error error;
    auto a = ml::MultiArray::wrap(c.nullData ? nullptr : storage, c.shape, c.type, c.strides, &error);
    EXPECT_EQ(a != nullptr, c.ok) << c.name;
    // The error text must be filled exactly when the call is refused, and stay empty on success.
    EXPECT_EQ(error.description.empty(), c.ok) << c.name;
  }
}

TEST(MultiArray, PaddedStorageTransfersDenseAndConvertsTypes) {
  // A 2x3 array whose rows are padded to 5 elements, as a GPU output may be laid out.
  auto padded = ml::MultiArray::create({2, 3}, ml::DataType::Float32, {5, 1}, nullptr);
  ASSERT_TRUE(padded);
  EXPECT_FALSE(padded->isContiguous());
  // The last element lies at 1 * 5 + 2 * 1 = 7, so storage is 8 elements or 32 bytes: the padding
  // after the last row is not counted.
  EXPECT_EQ(padded->storageSize(), (5 + 3) * 4);
  // Indices are logical, not storage offsets: index 3 is row 1, column 0, stored at element 5.
  // Were they offsets, the dense copy below would read 5.5 at position 3 instead of 3.5.
  for (int i = 0; i < 6; ++i) padded->setValue(i, i + 0.5);

  float dense[6] = {};
  auto target = ml::MultiArray::wrap(dense, {2, 3}, ml::DataType::Float32, {}, nullptr);
  // The array is first transferred onto itself, where source and destination are the same memory,
  // and then receives the padded one.
  ASSERT_TRUE(target->transferTo(*target) && padded->transferTo(*target));
  for (int i = 0; i < 6; ++i) EXPECT_EQ(dense[i], i + 0.5f);

  // A flat {6} target takes the 2x3 source: the element count has to agree, not the shape. Values
  // are converted on the way, 5.5 = 1.375 * 2^2 giving 0x4580.
  std::uint16_t half[6] = {};
  auto halfTarget = ml::MultiArray::wrap(half, {6}, ml::DataType::Float16, {}, nullptr);
  ASSERT_TRUE(padded->transferTo(*halfTarget));
  EXPECT_EQ(half[0], 0x3800);  // 0.5
  EXPECT_EQ(half[5], 0x4580);  // 5.5

  // Five elements cannot take six, so the transfer must report failure rather than copy a part.
  float small[5] = {};
  auto tooSmall = ml::MultiArray::wrap(small, {5}, ml::DataType::Float32, {}, nullptr);
  EXPECT_FALSE(padded->transferTo(*tooSmall));
}

TEST(MultiArray, Float16ValuesRoundToNearestEven) {
  struct Case {
    float in;
    std::uint16_t bits;
  };
  // Half precision has 10 fraction bits, so values from 1 to 2 are 2^-10 apart and 2^-11 is half a
  // step. 1 + 3 * 2^-11 lies midway between 0x3c01 and 0x3c02 and goes to the even one. 65520 is
  // midway between 65504, the largest finite half, and 65536, which has no finite encoding.
  const Case cases[] = {
      {1.0f, 0x3c00},
      {1.0f + std::ldexp(1.0f, -11), 0x3c00},                            // tie: stays even
      {1.0f + 3 * std::ldexp(1.0f, -11), 0x3c02},                        // tie: rounds up to even
      {65504.0f, 0x7bff},
      {65520.0f, 0x7c00},                                                // rounds to infinity
      {std::ldexp(1.0f, -24), 0x0001},                                   // smallest subnormal
      {std::ldexp(1.0f, -25), 0x0000},                                   // tie to zero
      {-std::ldexp(1.0f, -14), 0x8400},                                  // smallest normal
      {std::numeric_limits<float>::infinity(), 0x7c00},
  };
  for (const auto& c : cases) {
    // Starts as a pattern no row expects, so the row that rounds to 0x0000 cannot pass without a
    // write.
    std::uint16_t h = 0xffff;
    auto a = ml::MultiArray::wrap(&h, {1}, ml::DataType::Float16, {}, nullptr);
    a->setValue(0, c.in);
    EXPECT_EQ(h, c.bits) << c.in;
  }
  // Half to float is exact, subnormals and infinities included.
  const std::pair<std::uint16_t, double> back[] = {
      {0x0001, std::ldexp(1.0, -24)}, {0x03ff, std::ldexp(1023.0, -24)}, {0x3c01, 1 + std::ldexp(1.0, -10)},
      {0x7bff, 65504}, {0xfc00, -std::numeric_limits<double>::infinity()}};
  for (auto [bits, expected] : back) {
    std::uint16_t h = bits;
    EXPECT_EQ(ml::MultiArray::wrap(&h, {1}, ml::DataType::Float16, {}, nullptr)->value(0), expected) << bits;
  }
  // All exponent bits set with a nonzero fraction is a NaN. It cannot join the table above because
  // a NaN compares unequal even to itself.
  std::uint16_t nan = 0x7e01;
  EXPECT_TRUE(std::isnan(ml::MultiArray::wrap(&nan, {1}, ml::DataType::Float16, {}, nullptr)->value(0)));
}

TEST(Runtime, DefaultRecognisesNothingQuietly) {
  // Starts with the fake runtime's own magic, so the refusal shows that no fake is installed here.
  const std::string modelText = std::string(ml::FakeRuntime::kMagic) + "{}";
  ml::Error error;
  EXPECT_EQ(ml::ModelAsset::fromDefinition({reinterpret_cast<const std::uint8_t*>(modelText.data()), modelText.size()}, &error),
            nullptr);
  // A definition that is merely not recognised yields null without an error text, unlike the fake
  // runtime's refusals, which fill it.
  EXPECT_TRUE(error.description.empty());
  EXPECT_TRUE(ml::Model::availableComputeDevices().empty());

  auto fake = std::make_shared<ml::FakeRuntime>();
  {
    ml::ScopedRuntime scoped(fake);
    EXPECT_EQ(ml::currentRuntime(), fake);
  }
  // The shared pointer outlives the scope, so this compares against a live object and shows that
  // ScopedRuntime's end took the fake out again.
  EXPECT_NE(ml::currentRuntime(), fake);
}

TEST(Runtime, LogGoesToTheInstalledSink) {
  std::vector<std::string> lines;
  ml::setLogSink([&](std::string_view m) { lines.emplace_back(m); });
  ml::systemLog("asset failed");
  // The sink holds a reference to the local vector, so it has to be replaced before the test
  // returns.
  ml::setLogSink({});
  EXPECT_EQ(lines, std::vector<std::string>{"asset failed"});
}

class FakeRuntimeTest : public ::testing::Test {
protected:
  std::shared_ptr<ml::FakeRuntime> runtime = std::make_shared<ml::FakeRuntime>();
  // Has to be declared after runtime: members are initialised in declaration order, and this one
  // takes the finished pointer. Destruction runs the other way round.
  ml::ScopedRuntime scoped{runtime};
  std::vector<std::string> texts;  // keeps the bytes behind every Data alive

  ml::Data data(std::string text) {
    texts.push_back(std::move(text));
    return {reinterpret_cast<const std::uint8_t*>(texts.back().data()), texts.back().size()};
  }
  ml::Data modelText(const json& j) { return data(std::string(ml::FakeRuntime::kMagic) + j.dump()); }

  // Loads through Model::load and checks the handler ran once, on a thread of its own.
  std::shared_ptr<ml::Model> load(const std::shared_ptr<ml::ModelAsset>& asset, std::string* error = nullptr) {
    std::binary_semaphore done{0};
    std::shared_ptr<ml::Model> model;
    int calls = 0;
    std::thread::id handlerThread;
    {
      // The returned task is held until the handler has signalled, then released at the end of the
      // block, before the results are checked.
      auto task = ml::Model::load(asset, ml::ModelConfiguration{"Test", ml::ComputeUnits::CpuAndGpu, false},
                                  [&](std::shared_ptr<ml::Model> m, const ml::Error* e) {
                                    ++calls;
                                    handlerThread = std::this_thread::get_id();
                                    if (e && error) *error = e->description;
                                    model = std::move(m);
                                    // Comes last in the handler: the release and the acquire below
                                    // order the two threads, so the plain variables written before
                                    // it can be read afterwards without a lock.
                                    done.release();
                                  });
      done.acquire();
    }
    EXPECT_EQ(calls, 1);
    EXPECT_NE(handlerThread, std::this_thread::get_id());
    return model;
  }
};

TEST_F(FakeRuntimeTest, RefusesDefinitionsItDoesNotKnow) {
  const std::pair<std::string, const char*> cases[] = {
      {"FAKEML2\n{}", "not a fake model definition"},
      {"", "not a fake model definition"},
      {std::string(ml::FakeRuntime::kMagic) + "{", "invalid fake model definition"},
      {std::string(ml::FakeRuntime::kMagic) + R"({"inputs":[{"name":"x","type":"bfloat"}]})", "invalid fake model definition"},
  };
  // The first two texts fail on the magic; the last two pass it and fail in the JSON, by a cut
  // object and by an unknown type. Only the start of the message is compared, so detail may follow
  // it.
  for (const auto& [text, expected] : cases) {
    ml::Error error;
    EXPECT_EQ(ml::ModelAsset::fromDefinition(data(text), &error), nullptr) << text;
    EXPECT_TRUE(error.description.starts_with(expected)) << text << ": " << error.description;
  }
}

TEST_F(FakeRuntimeTest, RequiredBlobsMustBeMappedWithTheirSizeAndContent) {
  // Declares one required blob: its path, its size in bytes and the value of its first byte. Blobs
  // are looked up by path, so the right bytes under another name still count as missing.
  const json model = {{"blobs", {{{"path", "weights/w.bin"}, {"size", 3}, {"first", 0xAB}}}}};
  const std::string right = "\xAB\x01\x02", wrongFirst = "\x00\x01\x02", wrongSize = "\xAB\x01";
  auto view = [](const std::string& s) { return ml::Data{reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; };
  struct Case {
    const char* name;
    ml::BlobMapping blobs;
    bool ok;
  };
  const Case cases[] = {
      {"mapped", {{"weights/w.bin", view(right)}}, true},
      {"missing", {{"weights/other.bin", view(right)}}, false},
      {"wrong size", {{"weights/w.bin", view(wrongSize)}}, false},
      {"wrong content", {{"weights/w.bin", view(wrongFirst)}}, false},
  };
  for (const auto& c : cases) {
    ml::Error error;
    EXPECT_EQ(ml::ModelAsset::fromDefinition(modelText(model), c.blobs, &error) != nullptr, c.ok) << c.name;
  }
  ml::Error error;
  // Without any mapping a required blob is an error too, and the message names its path.
  EXPECT_EQ(ml::ModelAsset::fromDefinition(modelText(model), &error), nullptr);
  EXPECT_EQ(error.description, "missing blob weights/w.bin");
}

TEST_F(FakeRuntimeTest, LoadsOnAnotherThreadAndRecordsTheConfiguration) {
  auto model = load(ml::ModelAsset::fromDefinition(modelText({{"inputs", json::array()}}), nullptr));
  ASSERT_TRUE(model);
  std::string error;
  EXPECT_FALSE(load(ml::ModelAsset::fromDefinition(modelText({{"failLoad", true}}), nullptr), &error));
  EXPECT_EQ(error, "fake model failed to load");
  // A null asset is no shortcut past the handler: load still checks that it ran once on another
  // thread, here with no model.
  EXPECT_FALSE(load(nullptr, &error));

  const auto configurations = runtime->configurations();
  // Three loads were made but two configurations are expected, so one of the failing loads leaves
  // none. The first entry is the successful load's.
  ASSERT_EQ(configurations.size(), 2u);
  EXPECT_EQ(configurations[0].modelDisplayName, "Test");
  EXPECT_EQ(configurations[0].computeUnits, ml::ComputeUnits::CpuAndGpu);

  runtime->setComputeDevices({{ml::ComputeDeviceKind::Gpu, "gpu0"}});
  ASSERT_EQ(ml::Model::availableComputeDevices().size(), 1u);
  EXPECT_EQ(ml::Model::availableComputeDevices()[0].name, "gpu0");
}

TEST_F(FakeRuntimeTest, PredictsByItsDeclaredOperationAndFailsOnChosenCalls) {
  // The outputs cover different cases: "copy" names no source, "plus" reads b and adds 1, "odd"
  // produces another type and shape than it declares, and "scalar" declares neither type nor
  // shape. failPredict lists call numbers counted from 1.
  const json model = {
      {"inputs", {{{"name", "a"}, {"type", "float32"}, {"shape", {2}}}, {{"name", "b"}, {"type", "float16"}, {"shape", {2}}}}},
      {"outputs",
       {{{"name", "copy"}, {"type", "float32"}, {"shape", {2, 2}}},
        {{"name", "plus"}, {"type", "float32"}, {"shape", {2}}, {"source", "b"}, {"add", 1}},
        {{"name", "odd"}, {"type", "float32"}, {"shape", {2}}, {"producedType", "int32"}, {"producedShape", {3}}},
        {{"name", "scalar"}}}},
      {"failPredict", {2}}};
  auto m = load(ml::ModelAsset::fromDefinition(modelText(model), nullptr));
  ASSERT_TRUE(m);
  ASSERT_EQ(m->modelDescription().outputs.size(), 4u);
  EXPECT_FALSE(m->modelDescription().outputs[3].multiArrayConstraint);

  float a[2] = {1.5f, -2};
  std::uint16_t b[2] = {0x3c00, 0x4000};  // 1, 2
  // The arrays wrap a and b in place, so both must outlive this provider and the predictions made
  // with it.
  ml::DictionaryFeatureProvider input({{"a", ml::FeatureValue::withMultiArray(ml::MultiArray::wrap(a, {2}, ml::DataType::Float32, {}, nullptr))},
                                       {"b", ml::FeatureValue::withMultiArray(ml::MultiArray::wrap(b, {2}, ml::DataType::Float16, {}, nullptr))}});
  ml::Error error;
  auto result = m->predictionFromFeatures(input, &error);
  ASSERT_TRUE(result) << error.description;
  const auto copy = result->featureValueForName("copy")->multiArrayValue();
  // Input a has two values and the output four elements, so the source repeats from its start.
  EXPECT_EQ((std::vector<double>{copy->value(0), copy->value(1), copy->value(2), copy->value(3)}),
            (std::vector<double>{1.5, -2, 1.5, -2}));
  const auto plus = result->featureValueForName("plus")->multiArrayValue();
  EXPECT_EQ(plus->value(0), 2.0);
  EXPECT_EQ(plus->value(1), 3.0);
  const auto odd = result->featureValueForName("odd")->multiArrayValue();
  // The produced type and count win over the declared float32 and {2}, which lets a test present
  // an output that contradicts the model's description.
  EXPECT_EQ(odd->dataType(), ml::DataType::Int32);
  EXPECT_EQ(odd->count(), 3);
  EXPECT_FALSE(result->featureValueForName("scalar")->multiArrayValue());

  EXPECT_FALSE(m->predictionFromFeatures(input, &error));
  EXPECT_EQ(error.description, "fake prediction failure");
  // The third call succeeds, so a chosen failure hits that one call and does not stick to the
  // model.
  EXPECT_TRUE(m->predictionFromFeatures(input, &error));

  ml::DictionaryFeatureProvider missing({{"a", ml::FeatureValue::withMultiArray(ml::MultiArray::wrap(a, {2}, ml::DataType::Float32, {}, nullptr))}});
  EXPECT_FALSE(m->predictionFromFeatures(missing, &error));
  EXPECT_EQ(error.description, "input feature b is missing");
  // Counts each attempt: two successes, the chosen failure and the call refused for its missing
  // input.
  EXPECT_EQ(runtime->predictions(), 4u);
  EXPECT_EQ(runtime->inputTrace("b"), (std::vector<double>{1, 1, 1}));  // the failing call too, not the refused one
}

}  // namespace
