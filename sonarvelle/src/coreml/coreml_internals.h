// CoreMLInternals: the backend's side of the model runtime. It opens the payload, picks the
// feature names, checks the model's tensors against the core's, and serves as the feature
// provider of every prediction (its input features wrap the caller's buffers without copying).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ml/ml.h"

namespace sv {

// What the core hands the backend: its tensors' shapes and element type, and the memory slots.
struct CoreTensors {
  std::array<unsigned, 4> inputShape{};
  std::array<unsigned, 4> outputShape{};
  bool fp16 = false;
  std::uint32_t memoryStateSize = 0xFFFFFFFFu;  // 0xFFFFFFFF: not known
};

class CoreMLInternals final : public ml::FeatureProvider {
public:
  // Null on success, else a static construction error text. Asset and load errors of the
  // runtime are written to its log.
  const char* open(const void* payload, std::uint32_t size, bool packaged, bool cpuOnly, const CoreTensors& core);
  // Null on success, else a static run error text.
  const char* process(const void* input, void* output, const void* memoryIn, void* memoryOut);

  std::set<std::string> featureNames() const override { return inputNames_; }
  std::optional<ml::FeatureValue> featureValueForName(const std::string& name) const override;

private:
  const char* chooseNames();
  const char* checkTensors(const CoreTensors& core);
  bool copyFeature(const ml::FeatureProvider& result, const std::string& name, void* destination,
                   std::int64_t bytes, std::optional<ml::DataType> requiredType) const;

  std::string inputName_;
  std::string outputName_;
  std::optional<std::string> outputMemoryName_;
  std::optional<std::string> memoryInputName_;
  std::set<std::string> inputNames_;
  std::vector<std::int64_t> inputShape_;
  std::optional<std::vector<std::int64_t>> memoryShape_;
  std::vector<std::int64_t> inputStrides_;
  std::vector<std::int64_t> memoryStrides_;
  std::shared_ptr<ml::MultiArray> inputTensor_;
  std::shared_ptr<ml::MultiArray> memoryInputTensor_;
  std::shared_ptr<ml::Model> model_;
  ml::DataType inputDataType_ = ml::DataType::Float32;
  ml::DataType memoryDataType_ = ml::DataType::Float32;

  // The caller's buffers, from the core's tensors: the output must be exactly this.
  ml::DataType outputDataType_ = ml::DataType::Float32;
  std::int64_t outputBytes_ = 0;
  std::int64_t memoryBytes_ = 0;
};

}  // namespace sv
