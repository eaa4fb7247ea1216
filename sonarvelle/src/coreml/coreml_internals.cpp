#include "coreml/coreml_internals.h"

#include <cstring>
#include <limits>
#include <semaphore>
#include <string_view>

#include "coreml/coreml_errors.h"
#include "coreml/mlpackage.h"

namespace sv {

namespace {

bool hasPrefixIgnoringCase(std::string_view name, std::string_view lowerPrefix) {
  if (name.size() < lowerPrefix.size()) return false;
  for (std::size_t i = 0; i < lowerPrefix.size(); ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lowerPrefix[i]) return false;
  }
  return true;
}

const ml::FeatureDescription* findFeature(const std::vector<ml::FeatureDescription>& features, const std::string& name) {
  for (const auto& f : features)
    if (f.name == name) return &f;
  return nullptr;
}

// Element count of a shape whose every dimension is at least 1 and whose row-major strides fit
// in 32 bits, as the runtime's tensors over the core's buffers need; nullopt otherwise.
std::optional<std::int64_t> elementCount(const std::vector<std::int64_t>& shape) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();
  std::int64_t count = 1;
  for (std::int64_t d : shape) {
    if (d < 1 || d > kMax / count) return std::nullopt;
    count *= d;
  }
  return count;
}

std::int64_t product(const std::array<unsigned, 4>& shape) {
  std::int64_t p = 1;
  for (unsigned d : shape) p *= d;  // four 32-bit factors may overflow only past 2^63: the
  return p;                         // description's limits keep them far below that
}

bool isFloatType(ml::DataType type) { return type == ml::DataType::Float32 || type == ml::DataType::Float16; }

}  // namespace

const char* CoreMLInternals::open(const void* payload, std::uint32_t size, bool packaged, bool cpuOnly,
                                  const CoreTensors& core) {
  const auto* bytes = static_cast<const std::uint8_t*>(payload);
  ml::Error error;
  std::shared_ptr<ml::ModelAsset> asset;
  if (!packaged) {
    asset = ml::ModelAsset::fromDefinition(ml::Data{bytes, size}, &error);
  } else {
    PackageContents package;
    if (const char* e = readPackagePayload(bytes, size, package)) return e;
    asset = ml::ModelAsset::fromDefinition(package.definition, package.blobs, &error);
  }
  if (!error.description.empty()) ml::systemLog(error.description);
  if (!asset) return err::kAssetCreationFailed;

  ml::ModelConfiguration configuration;
  configuration.modelDisplayName = "Sonarvelle";
  configuration.computeUnits = cpuOnly ? ml::ComputeUnits::CpuOnly : static_cast<ml::ComputeUnits>(2 - (packaged ? 1 : 0));
  configuration.allowLowPrecisionAccumulationOnGpu = false;

  // The runtime loads on a thread of its own and calls the handler exactly once; wait for it
  // without a time limit. The task joins the loader thread when it goes out of scope.
  std::binary_semaphore loaded{0};
  std::shared_ptr<ml::Model> model;
  {
    ml::LoadTask task = ml::Model::load(asset, configuration, [&](std::shared_ptr<ml::Model> m, const ml::Error* e) {
      if (e) {
        ml::systemLog(e->description);
      } else if (m) {
        model = std::move(m);
      }
      loaded.release();
    });
    loaded.acquire();
  }
  if (!model) return err::kAssetLoadFailed;
  model_ = std::move(model);

  if (const char* e = chooseNames()) return e;
  return checkTensors(core);
}

const char* CoreMLInternals::chooseNames() {
  const ml::ModelDescription& description = model_->modelDescription();

  bool sawOutput = false;
  for (const auto& f : description.outputs) {
    if (hasPrefixIgnoringCase(f.name, "output")) {
      outputName_ = f.name;
      sawOutput = true;
    } else if (hasPrefixIgnoringCase(f.name, "memory")) {
      outputMemoryName_ = f.name;
    }
  }
  if (!sawOutput) {
    outputMemoryName_.reset();
    outputName_ = description.outputs.empty() ? std::string() : description.outputs.front().name;
  }

  bool sawInput = false;
  for (const auto& f : description.inputs) {
    if (hasPrefixIgnoringCase(f.name, "input")) {
      inputName_ = f.name;
      sawInput = true;
    } else if (hasPrefixIgnoringCase(f.name, "memory")) {
      memoryInputName_ = f.name;
    }
  }
  if (!sawInput) {
    if (description.inputs.empty()) return err::kNoInputs;
    inputName_ = description.inputs.front().name;
    memoryInputName_.reset();
  }
  inputNames_ = {inputName_};
  if (memoryInputName_) inputNames_.insert(*memoryInputName_);

  const ml::FeatureDescription* input = findFeature(description.inputs, inputName_);
  if (!input || !input->multiArrayConstraint) return err::kInputNotTensor;
  inputDataType_ = input->multiArrayConstraint->dataType;
  inputShape_ = input->multiArrayConstraint->shape;
  if (inputShape_.empty()) return err::kInputNoDimensions;

  if (!memoryInputName_) return nullptr;
  const ml::FeatureDescription* memory = findFeature(description.inputs, *memoryInputName_);
  if (!memory || !memory->multiArrayConstraint) return err::kMemoryInputNotTensor;
  memoryDataType_ = memory->multiArrayConstraint->dataType;
  memoryShape_ = memory->multiArrayConstraint->shape;
  if (memoryShape_->empty()) return err::kMemoryInputNoDimensions;
  return nullptr;
}

// The runtime writes outputs straight into the core's tensors and reads inputs straight from
// them, so every declared tensor must fit the core's exactly: same element count, and the
// element type the core allocated (float16 with fp16, else float32). Outputs whose type or
// shape the model leaves open are checked again on every run.
const char* CoreMLInternals::checkTensors(const CoreTensors& core) {
  const ml::ModelDescription& description = model_->modelDescription();
  const ml::DataType coreType = core.fp16 ? ml::DataType::Float16 : ml::DataType::Float32;
  const auto coreElementSize = static_cast<std::int64_t>(ml::elementSize(coreType));

  const auto inputCount = elementCount(inputShape_);
  if (!inputCount || *inputCount != product(core.inputShape) || inputDataType_ != coreType) return err::kInputMismatch;
  inputStrides_ = ml::MultiArray::contiguousStrides(inputShape_);

  const ml::FeatureDescription* output = findFeature(description.outputs, outputName_);
  if (!output) return err::kOutputMismatch;
  if (const auto& c = output->multiArrayConstraint) {
    if (c->dataType != coreType) return err::kOutputMismatch;
    if (!c->shape.empty()) {
      const auto count = elementCount(c->shape);
      if (!count || *count != product(core.outputShape)) return err::kOutputMismatch;
    }
  }
  outputDataType_ = coreType;
  outputBytes_ = product(core.outputShape) * coreElementSize;

  if (!memoryShape_) return nullptr;
  const auto memoryElementSize = static_cast<std::int64_t>(ml::elementSize(memoryDataType_));
  const auto memoryCount = elementCount(*memoryShape_);
  if (memoryElementSize == 0 || !memoryCount) return err::kMemoryMismatch;
  memoryBytes_ = *memoryCount * memoryElementSize;
  if (core.memoryStateSize != 0xFFFFFFFFu && memoryBytes_ != core.memoryStateSize) return err::kMemoryMismatch;
  if (outputMemoryName_) {
    const ml::FeatureDescription* memoryOut = findFeature(description.outputs, *outputMemoryName_);
    if (memoryOut && memoryOut->multiArrayConstraint) {
      const auto& c = *memoryOut->multiArrayConstraint;
      if (!isFloatType(c.dataType)) return err::kMemoryMismatch;
      if (!c.shape.empty()) {
        const auto count = elementCount(c.shape);
        if (!count || *count * static_cast<std::int64_t>(ml::elementSize(c.dataType)) != memoryBytes_)
          return err::kMemoryMismatch;
      }
    }
  }
  memoryStrides_ = ml::MultiArray::contiguousStrides(*memoryShape_);
  return nullptr;
}

std::optional<ml::FeatureValue> CoreMLInternals::featureValueForName(const std::string& name) const {
  const auto& tensor = name == inputName_ ? inputTensor_ : memoryInputTensor_;
  if (!tensor) return std::nullopt;
  return ml::FeatureValue::withMultiArray(tensor);
}

const char* CoreMLInternals::process(const void* input, void* output, const void* memoryIn, void* memoryOut) {
  if (!model_) return err::kPredictionError;
  // The runtime only reads its input features; the wrappers need a mutable pointer.
  inputTensor_ = ml::MultiArray::wrap(const_cast<void*>(input), inputShape_, inputDataType_, inputStrides_, nullptr);
  if (!inputTensor_) return err::kInputTensorNull;
  if (memoryShape_) {
    memoryInputTensor_ =
        ml::MultiArray::wrap(const_cast<void*>(memoryIn), *memoryShape_, memoryDataType_, memoryStrides_, nullptr);
    if (!memoryInputTensor_) return err::kMemoryTensorNull;
  }

  ml::Error error;
  const std::unique_ptr<ml::FeatureProvider> result = model_->predictionFromFeatures(*this, &error);
  if (!result) return err::kPredictionError;
  if (!copyFeature(*result, outputName_, output, outputBytes_, outputDataType_)) return err::kNoOutputTensor;
  if (memoryShape_) {
    if (!outputMemoryName_ || !copyFeature(*result, *outputMemoryName_, memoryOut, memoryBytes_, std::nullopt))
      return err::kNoMemoryTensor;
  }
  return nullptr;
}

// Copies one result feature into a caller's buffer of exactly `bytes` bytes. Only Float32 and
// Float16 arrays are copied, in their own precision; an array of any other size is refused so
// the buffer is never overrun, whatever the model described. A contiguous array is copied as it
// is, a strided one (padded rows) is transferred into a dense array over the buffer.
bool CoreMLInternals::copyFeature(const ml::FeatureProvider& result, const std::string& name, void* destination,
                                  std::int64_t bytes, std::optional<ml::DataType> requiredType) const {
  if (!destination) return false;
  const std::optional<ml::FeatureValue> value = result.featureValueForName(name);
  if (!value || !value->multiArrayValue()) return false;
  const ml::MultiArray& array = *value->multiArrayValue();
  bool copied = false;
  array.getBytes([&](const void* storage, std::int64_t storageSize) {
    if (!storage || storageSize <= 0) return;
    const ml::DataType type = array.dataType();
    if (!isFloatType(type) || (requiredType && type != *requiredType)) return;
    const std::int64_t dense = static_cast<std::int64_t>(ml::elementSize(type)) * array.count();
    if (dense != bytes) return;
    if (array.isContiguous()) {
      std::memcpy(destination, storage, static_cast<std::size_t>(dense));
      copied = true;
      return;
    }
    const auto target = ml::MultiArray::wrap(destination, array.shape(), type, {}, nullptr);
    copied = target && array.transferTo(*target);
  });
  return copied;
}

}  // namespace sv
