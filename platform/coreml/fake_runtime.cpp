/*
 * Stands in for a model runtime, driven by a small JSON definition instead of a real network.
 * makeAsset checks the definition and its blobs, the asset's load creates a model, and each
 * prediction validates its inputs and builds outputs by copying or offsetting input values.
 * Definitions can also ask for load failures, failures of chosen calls and outputs that differ
 * from what they declare. Runtime, assets and models share one mutex-guarded record, from which a
 * test can read back what was loaded and predicted.
 */
#include "ml/fake_runtime.h"

#include <atomic>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace ml {

// Held through shared_ptr by the runtime and by its assets and models, so those can outlive the
// runtime and still record. The mutex guards all the other fields.
struct FakeRuntime::Records {
  mutable std::mutex mutex;
  std::vector<ModelConfiguration> configurations;
  std::vector<ComputeDevice> devices;
  std::size_t predictions = 0;
  std::map<std::string, std::vector<double>> inputTrace;
};

namespace {

using nlohmann::json;

// The produced fields describe the array a prediction really returns, apart from the declared type
// and shape, so an output can be made to contradict its description. They have no effect on
// inputs.
struct FakeFeature {
  std::string name;
  std::optional<MultiArrayConstraint> declared;
  DataType producedType = DataType::Float32;
  std::vector<std::int64_t> producedShape, strides;
  std::string source;
  double add = 0;
};

struct FakeBlob {
  std::string path;
  std::size_t size = 0;
  std::optional<int> first;
};

struct FakeSpec {
  std::vector<FakeFeature> inputs, outputs;
  std::vector<FakeBlob> blobs;
  bool failLoad = false;
  std::set<std::int64_t> failPredict;
};

// An integer is cast straight to DataType, so a definition can carry values that the four names do
// not cover. Anything that is neither an integer nor a known name throws, which makeAsset turns
// into an error.
DataType parseType(const json& j) {
  if (j.is_number_integer()) return static_cast<DataType>(j.get<std::int64_t>());
  static const std::map<std::string, DataType> names = {{"float16", DataType::Float16},
                                                       {"float32", DataType::Float32},
                                                       {"float64", DataType::Float64},
                                                       {"int32", DataType::Int32}};
  auto it = names.find(j.get<std::string>());
  if (it == names.end()) throw std::invalid_argument("unknown type");
  return it->second;
}

FakeFeature parseFeature(const json& j) {
  FakeFeature f;
  f.name = j.at("name").get<std::string>();
  // Without a type the feature stays undeclared: predictions do not check such an input, and such
  // an output is the double 0. The shape and produced fields are then not read.
  if (j.contains("type")) {
    MultiArrayConstraint c;
    c.dataType = parseType(j["type"]);
    if (j.contains("shape")) c.shape = j["shape"].get<std::vector<std::int64_t>>();
    f.declared = c;
    f.producedType = j.contains("producedType") ? parseType(j["producedType"]) : c.dataType;
    f.producedShape = j.contains("producedShape") ? j["producedShape"].get<std::vector<std::int64_t>>() : c.shape;
  }
  if (j.contains("strides")) f.strides = j["strides"].get<std::vector<std::int64_t>>();
  if (j.contains("source")) f.source = j["source"].get<std::string>();
  if (j.contains("add")) f.add = j["add"].get<double>();
  return f;
}

// Absent keys take defaults, so an empty object is a valid definition with no features. A missing
// name, path or size throws, as does a value of the wrong JSON type.
FakeSpec parseSpec(std::string_view text) {
  const json j = json::parse(text);
  FakeSpec parsed;
  for (const auto& f : j.value("inputs", json::array())) parsed.inputs.push_back(parseFeature(f));
  for (const auto& f : j.value("outputs", json::array())) parsed.outputs.push_back(parseFeature(f));
  for (const auto& b : j.value("blobs", json::array())) {
    FakeBlob blob{b.at("path").get<std::string>(), b.at("size").get<std::size_t>(), std::nullopt};
    if (b.contains("first")) blob.first = b["first"].get<int>();
    parsed.blobs.push_back(blob);
  }
  parsed.failLoad = j.value("failLoad", false);
  for (const auto& n : j.value("failPredict", json::array())) parsed.failPredict.insert(n.get<std::int64_t>());
  return parsed;
}

ModelDescription describe(const FakeSpec& parsed) {
  ModelDescription d;
  for (const auto& f : parsed.inputs) d.inputs.push_back({f.name, f.declared});
  for (const auto& f : parsed.outputs) d.outputs.push_back({f.name, f.declared});
  return d;
}

class FakeModel final : public Model {
public:
  // describe must read spec_, because parsed has been moved from by then. This relies on spec_
  // being declared before description_, as members are initialised in declaration order.
  FakeModel(FakeSpec parsed, ModelConfiguration configuration, std::shared_ptr<FakeRuntime::Records> records)
      : spec_(std::move(parsed)), description_(describe(spec_)), configuration_(std::move(configuration)),
        records_(std::move(records)) {}

  const ModelDescription& modelDescription() const override { return description_; }
  const ModelConfiguration& configuration() const override { return configuration_; }

  std::unique_ptr<FeatureProvider> predictionFromFeatures(const FeatureProvider& input, Error* error) override {
    // Numbering starts at 1 for each loaded model, so failPredict [2] fails the second call on
    // every model from the asset. Refused calls use up a number too.
    const std::int64_t call = ++calls_;
    {
      std::lock_guard lock(records_->mutex);
      // Counted before any check, so the total over all models includes predictions that fail.
      ++records_->predictions;
    }
    auto refuse = [&](std::string text) -> std::unique_ptr<FeatureProvider> {
      if (error) error->description = std::move(text);
      return nullptr;
    };
    std::map<std::string, std::shared_ptr<MultiArray>> inputs;
    const std::set<std::string> offered = input.featureNames();
    for (const auto& f : spec_.inputs) {
      if (!f.declared) continue;
      std::optional<FeatureValue> v;
      if (offered.count(f.name)) v = input.featureValueForName(f.name);
      std::shared_ptr<MultiArray> a = v ? v->multiArrayValue() : nullptr;
      if (!a || a->dataType() != f.declared->dataType) return refuse("input feature " + f.name + " is missing");
      // Starting at 1 makes an empty shape ask for one element. Just the element count is
      // compared: a declared [2, 3] also accepts an array of shape [6].
      std::int64_t declaredCount = 1;
      for (std::int64_t d : f.declared->shape) declaredCount *= d;
      if (a->count() != declaredCount) return refuse("input feature " + f.name + " has the wrong shape");
      inputs[f.name] = a;
    }
    {
      std::lock_guard lock(records_->mutex);
      // Reached once every declared input has passed, so a rejected call leaves no trace; one that
      // fails through failPredict does. Only the first element of each array is kept.
      for (const auto& [name, a] : inputs) records_->inputTrace[name].push_back(a->value(0));
    }
    if (spec_.failPredict.count(call)) return refuse("fake prediction failure");

    std::map<std::string, FeatureValue> results;
    for (const auto& f : spec_.outputs) {
      if (!f.declared) {
        results[f.name] = FeatureValue::withDouble(0);
        continue;
      }
      // An output that names no source uses the first input. The lookup fails, and the call is
      // refused, if that input is undeclared or the model has no inputs.
      const std::string sourceName = !f.source.empty() ? f.source : spec_.inputs.empty() ? "" : spec_.inputs[0].name;
      auto src = inputs.find(sourceName);
      if (src == inputs.end()) return refuse("output " + f.name + " has no source");
      Error arrayError;
      auto out = MultiArray::create(f.producedShape, f.producedType, f.strides, &arrayError);
      if (!out) return refuse(arrayError.description);
      const MultiArray& in = *src->second;
      // With equal types and nothing to add, the element bytes are copied as they are, without a
      // trip through value and setValue.
      const bool raw = in.dataType() == out->dataType() && f.add == 0;
      const std::size_t size = elementSize(out->dataType());
      // The input repeats when the output is longer: with 4 input and 6 output elements, outputs 4
      // and 5 take inputs 0 and 1. A shorter output uses just the start.
      for (std::int64_t i = 0; i < out->count(); ++i) {
        if (raw) {
          std::memcpy(out->elementPointer(i), in.elementPointer(i % in.count()), size);
        } else {
          out->setValue(i, in.value(i % in.count()) + f.add);
        }
      }
      results[f.name] = FeatureValue::withMultiArray(std::move(out));
    }
    return std::make_unique<DictionaryFeatureProvider>(std::move(results));
  }

private:
  FakeSpec spec_;
  ModelDescription description_;
  ModelConfiguration configuration_;
  std::shared_ptr<FakeRuntime::Records> records_;
  // Atomic, so that concurrent predictions get distinct call numbers.
  std::atomic<std::int64_t> calls_{0};
};

class FakeAsset final : public ModelAsset {
public:
  FakeAsset(FakeSpec parsed, std::shared_ptr<FakeRuntime::Records> records)
      : spec_(std::move(parsed)), records_(std::move(records)) {}

  // The configuration is recorded before failLoad is tested, so failed loads show up too. Each
  // model gets its own copy of the definition and its own call count.
  std::shared_ptr<Model> load(const ModelConfiguration& configuration, Error* error) const override {
    {
      std::lock_guard lock(records_->mutex);
      records_->configurations.push_back(configuration);
    }
    if (spec_.failLoad) {
      if (error) error->description = "fake model failed to load";
      return nullptr;
    }
    return std::make_shared<FakeModel>(spec_, configuration, records_);
  }

private:
  FakeSpec spec_;
  std::shared_ptr<FakeRuntime::Records> records_;
};

}  // namespace

FakeRuntime::FakeRuntime() : records_(std::make_shared<Records>()) {}

// The definition is kMagic followed by JSON. Its bytes and the blobs are read only during this
// call; the asset keeps the parsed copy.
std::shared_ptr<ModelAsset> FakeRuntime::makeAsset(Data definition, const BlobMapping* blobs, Error* error) {
  auto refuse = [&](std::string text) -> std::shared_ptr<ModelAsset> {
    if (error) error->description = std::move(text);
    return nullptr;
  };
  const std::string_view text(reinterpret_cast<const char*>(definition.bytes), definition.length);
  if (!definition.bytes || !text.starts_with(kMagic)) return refuse("not a fake model definition");
  FakeSpec parsed;
  try {
    parsed = parseSpec(text.substr(kMagic.size()));
  } catch (const std::exception& e) {
    return refuse(std::string("invalid fake model definition: ") + e.what());
  }
  for (const auto& blob : parsed.blobs) {
    const Data* data = nullptr;
    if (blobs) {
      auto it = blobs->find(blob.path);
      if (it != blobs->end()) data = &it->second;
    }
    // A null mapping is fine while the definition lists no blobs; otherwise the first one listed
    // is reported missing.
    if (!data) return refuse("missing blob " + blob.path);
    if (data->length != blob.size) return refuse("blob " + blob.path + " has the wrong size");
    // The size test comes first so that byte 0 of an empty blob is never read. A blob declared
    // with size 0 and a first byte is therefore always refused.
    if (blob.first && (blob.size == 0 || data->bytes[0] != *blob.first)) return refuse("blob " + blob.path + " has the wrong content");
  }
  return std::make_shared<FakeAsset>(std::move(parsed), records_);
}

std::vector<ComputeDevice> FakeRuntime::computeDevices() {
  std::lock_guard lock(records_->mutex);
  return records_->devices;
}

// Replaces the whole list that computeDevices returns; until the first call that list is empty.
void FakeRuntime::setComputeDevices(std::vector<ComputeDevice> devices) {
  std::lock_guard lock(records_->mutex);
  records_->devices = std::move(devices);
}

std::vector<ModelConfiguration> FakeRuntime::configurations() const {
  std::lock_guard lock(records_->mutex);
  return records_->configurations;
}

// One value per recorded prediction, in recording order and across all models of this runtime. A
// name never recorded gives an empty vector.
std::vector<double> FakeRuntime::inputTrace(const std::string& name) const {
  std::lock_guard lock(records_->mutex);
  auto it = records_->inputTrace.find(name);
  return it == records_->inputTrace.end() ? std::vector<double>{} : it->second;
}

std::size_t FakeRuntime::predictions() const {
  std::lock_guard lock(records_->mutex);
  return records_->predictions;
}

}  // namespace ml
