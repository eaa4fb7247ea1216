// The model runtime as the CoreML backend sees it: byte views, model assets made from a
// definition (plus a blob mapping for packages), configuration with compute units,
// asynchronous loading, model descriptions, multi-arrays over caller memory, feature providers,
// predictions, the compute devices present and the runtime's log.
//
// What actually understands a definition is a replaceable Runtime. This platform has no
// model runtime of its own, so the process-wide default is NullRuntime, which recognises
// nothing: every asset creation returns null without an error and the separator falls back to
// its CPU engine. Tests install a FakeRuntime (fake_runtime.h) with ScopedRuntime.
//
// Nothing here throws except std::bad_alloc from the standard containers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace ml {

// A view on bytes owned elsewhere. The owner keeps them alive as long as any asset or model made
// from the view exists; nothing here copies or frees them.
struct Data {
  const std::uint8_t* bytes = nullptr;
  std::size_t length = 0;
};

struct Error {
  std::string description;
};

// Weight files of a model package, keyed by their path in the package; the definition refers
// to them by that path.
using BlobMapping = std::map<std::string, Data>;

enum class ComputeUnits : int { CpuOnly = 0, CpuAndGpu = 1, All = 2, CpuAndNeuralEngine = 3 };

struct ModelConfiguration {
  std::string modelDisplayName;
  ComputeUnits computeUnits = ComputeUnits::All;
  bool allowLowPrecisionAccumulationOnGpu = false;
};

// Element types by the runtime's codes (the low byte is the width in bits). A DataType may hold
// any code a model declares; elementSize tells whether it is one the runtime can store.
enum class DataType : std::int64_t { Float16 = 0x10010, Float32 = 0x10020, Float64 = 0x10040, Int32 = 0x20020 };
std::size_t elementSize(DataType type);  // 2, 4, 8 or 0 for an unknown code

struct MultiArrayConstraint {
  DataType dataType = DataType::Float32;
  std::vector<std::int64_t> shape;  // may be empty when the model leaves it open
};

struct FeatureDescription {
  std::string name;
  std::optional<MultiArrayConstraint> multiArrayConstraint;  // absent: not a multi-array feature
};

// Inputs and outputs in the model's own order.
struct ModelDescription {
  std::vector<FeatureDescription> inputs;
  std::vector<FeatureDescription> outputs;
};

// An n-dimensional array of one element type. Element (i0, ..., in-1) lives at element offset
// sum(ik * strides[k]) from the first element; strides may leave gaps (padded rows).
class MultiArray {
public:
  // Wraps caller memory without copying; nothing is freed when the array goes. The caller keeps
  // the memory alive and large enough for every element the strides reach. Fails (null, error
  // set) for a null pointer, an empty shape, a dimension or stride below 1, a stride count that
  // differs from the shape's, an unknown type, or an extent beyond 2^62 bytes.
  static std::shared_ptr<MultiArray> wrap(void* data, std::vector<std::int64_t> shape, DataType type,
                                          std::vector<std::int64_t> strides, Error* error);
  // Zeroed storage owned by the array, laid out by `strides` (contiguous when empty). Same
  // refusals as wrap, plus storage above 1 GiB.
  static std::shared_ptr<MultiArray> create(std::vector<std::int64_t> shape, DataType type,
                                            std::vector<std::int64_t> strides, Error* error);
  // Row-major strides of a shape: the last is 1, each earlier one the product of the later
  // dimensions.
  static std::vector<std::int64_t> contiguousStrides(const std::vector<std::int64_t>& shape);

  DataType dataType() const { return type_; }
  const std::vector<std::int64_t>& shape() const { return shape_; }
  const std::vector<std::int64_t>& strides() const { return strides_; }
  std::int64_t count() const { return count_; }                 // number of elements
  std::int64_t storageSize() const { return storageBytes_; }    // bytes from the first to past the last element
  bool isContiguous() const;                                    // row-major without gaps

  // Calls `handler` synchronously with the storage and its size in bytes.
  void getBytes(const std::function<void(const void* bytes, std::int64_t size)>& handler) const;

  // Element by its row-major logical index (0 .. count-1).
  void* elementPointer(std::int64_t index);
  const void* elementPointer(std::int64_t index) const;
  double value(std::int64_t index) const;
  void setValue(std::int64_t index, double v);

  // Copies every element into `destination`, converting the element type when the two differ.
  // False (nothing copied) when the element counts differ.
  bool transferTo(MultiArray& destination) const;

private:
  MultiArray() = default;
  static std::shared_ptr<MultiArray> make(void* data, std::vector<std::int64_t> shape, DataType type,
                                          std::vector<std::int64_t> strides, Error* error);
  std::int64_t offsetOf(std::int64_t index) const;

  std::uint8_t* data_ = nullptr;
  std::unique_ptr<std::uint8_t[]> owned_;
  std::vector<std::int64_t> shape_, strides_;
  DataType type_ = DataType::Float32;
  std::int64_t count_ = 0;
  std::int64_t storageBytes_ = 0;
};

class FeatureValue {
public:
  static FeatureValue withMultiArray(std::shared_ptr<MultiArray> array);
  static FeatureValue withDouble(double v);
  // Null when the value is not a multi-array.
  const std::shared_ptr<MultiArray>& multiArrayValue() const { return array_; }
  double doubleValue() const { return double_; }

private:
  std::shared_ptr<MultiArray> array_;
  double double_ = 0;
};

// A set of named features: a prediction's input or its result.
class FeatureProvider {
public:
  virtual ~FeatureProvider() = default;
  virtual std::set<std::string> featureNames() const = 0;
  virtual std::optional<FeatureValue> featureValueForName(const std::string& name) const = 0;
};

class DictionaryFeatureProvider final : public FeatureProvider {
public:
  explicit DictionaryFeatureProvider(std::map<std::string, FeatureValue> values) : values_(std::move(values)) {}
  std::set<std::string> featureNames() const override;
  std::optional<FeatureValue> featureValueForName(const std::string& name) const override;

private:
  std::map<std::string, FeatureValue> values_;
};

enum class ComputeDeviceKind { Cpu, Gpu, NeuralEngine };
struct ComputeDevice {
  ComputeDeviceKind kind = ComputeDeviceKind::Cpu;
  std::string name;
};

class Model;

// A model not yet loaded: a definition plus, for a package, its blob mapping.
class ModelAsset {
public:
  virtual ~ModelAsset() = default;
  // Null when the current runtime cannot make an asset of the bytes; `error` is set when it
  // says why (NullRuntime never does). The bytes are viewed, not copied.
  static std::shared_ptr<ModelAsset> fromDefinition(Data definition, Error* error);
  static std::shared_ptr<ModelAsset> fromDefinition(Data definition, const BlobMapping& blobs, Error* error);

  // Runs on the loader thread; null and `error` on failure.
  virtual std::shared_ptr<Model> load(const ModelConfiguration& configuration, Error* error) const = 0;
};

using LoadHandler = std::function<void(std::shared_ptr<Model> model, const Error* error)>;

// The thread of one asynchronous load. Destroying (or waiting on) the task joins it, so keep the
// task until the handler has run; the loader thread never outlives it.
class LoadTask {
public:
  LoadTask() = default;
  explicit LoadTask(std::thread thread) : thread_(std::move(thread)) {}
  LoadTask(LoadTask&&) noexcept = default;
  LoadTask& operator=(LoadTask&& other) noexcept;
  ~LoadTask() { wait(); }
  void wait();

private:
  std::thread thread_;
};

class Model {
public:
  virtual ~Model() = default;
  virtual const ModelDescription& modelDescription() const = 0;
  virtual const ModelConfiguration& configuration() const = 0;
  // One synchronous prediction: the output features, or null and `error`. Not reentrant.
  virtual std::unique_ptr<FeatureProvider> predictionFromFeatures(const FeatureProvider& input, Error* error) = 0;

  // Loads `asset` on a thread of its own and calls `handler` exactly once there, with the model
  // or with an error. If no thread can be started the handler runs on the caller's thread with
  // an error.
  [[nodiscard]] static LoadTask load(std::shared_ptr<const ModelAsset> asset, ModelConfiguration configuration,
                                     LoadHandler handler);

  // The compute devices present, in the runtime's order.
  static std::vector<ComputeDevice> availableComputeDevices();
};

// What understands definitions.
class Runtime {
public:
  virtual ~Runtime() = default;
  // `blobs` is null for a bare definition. Null without an error: not recognised.
  virtual std::shared_ptr<ModelAsset> makeAsset(Data definition, const BlobMapping* blobs, Error* error) = 0;
  virtual std::vector<ComputeDevice> computeDevices() = 0;
};

// The default: no model runtime exists on this platform.
class NullRuntime final : public Runtime {
public:
  std::shared_ptr<ModelAsset> makeAsset(Data, const BlobMapping*, Error*) override { return nullptr; }
  std::vector<ComputeDevice> computeDevices() override { return {}; }
};

// The process-wide runtime. setRuntime(null) restores NullRuntime and returns the previous one.
// Assets and models keep what they need of their runtime alive on their own.
std::shared_ptr<Runtime> currentRuntime();
std::shared_ptr<Runtime> setRuntime(std::shared_ptr<Runtime> runtime);

// Installs a runtime for the life of a scope (tests), then puts the previous one back.
class ScopedRuntime {
public:
  explicit ScopedRuntime(std::shared_ptr<Runtime> runtime) : previous_(setRuntime(std::move(runtime))) {}
  ~ScopedRuntime() { setRuntime(std::move(previous_)); }
  ScopedRuntime(const ScopedRuntime&) = delete;
  ScopedRuntime& operator=(const ScopedRuntime&) = delete;

private:
  std::shared_ptr<Runtime> previous_;
};

// The runtime's log (the system log): one line per message to stderr, or to the installed sink.
using LogSink = std::function<void(std::string_view message)>;
void systemLog(std::string_view message);
LogSink setLogSink(LogSink sink);  // empty restores stderr; returns the previous sink

}  // namespace ml
