/*
 * Routes asset creation, device queries and log messages through a runtime and a sink that can be
 * swapped while the process runs, both guarded by one mutex. Callers take a copy under the lock
 * and use it after release, so a swap cannot destroy a runtime in the middle of a call. Loading
 * runs on its own thread, reports its outcome through the handler, and is joined by the returned
 * task.
 */
#include <cstdio>
#include <mutex>
#include <system_error>
#include <utility>

#include "ml/ml.h"

namespace ml {

namespace {

// Process-wide state lives in leaked objects so that nothing depends on the order of static
// destruction at exit (a model may be destroyed late by a global owner).
struct Globals {
  std::mutex mutex;
  std::shared_ptr<Runtime> runtime = std::make_shared<NullRuntime>();
  LogSink logSink;
};

Globals& globals() {
  static Globals* g = new Globals();
  return *g;
}

}  // namespace

FeatureValue FeatureValue::withMultiArray(std::shared_ptr<MultiArray> array) {
  FeatureValue v;
  v.array_ = std::move(array);
  return v;
}

FeatureValue FeatureValue::withDouble(double d) {
  FeatureValue v;
  v.double_ = d;
  return v;
}

std::set<std::string> DictionaryFeatureProvider::featureNames() const {
  std::set<std::string> names;
  for (const auto& [name, value] : values_) names.insert(name);
  return names;
}

std::optional<FeatureValue> DictionaryFeatureProvider::featureValueForName(const std::string& name) const {
  auto it = values_.find(name);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

LoadTask& LoadTask::operator=(LoadTask&& other) noexcept {
  if (this != &other) {
    // Assigning over a std::thread that is still joinable terminates the process, so the old load
    // is joined first.
    wait();
    thread_ = std::move(other.thread_);
  }
  return *this;
}

void LoadTask::wait() {
  if (thread_.joinable()) thread_.join();
}

LoadTask Model::load(std::shared_ptr<const ModelAsset> asset, ModelConfiguration configuration, LoadHandler handler) {
  // The handler is copied, not moved, because the catch branch below still needs it when the
  // thread cannot start.
  auto job = [asset = std::move(asset), configuration = std::move(configuration), handler]() {
    Error error;
    std::shared_ptr<Model> model;
    try {
      // A null asset skips the load and ends in the generic error below. An exception escaping the
      // thread function would terminate the process.
      if (asset) model = asset->load(configuration, &error);
    } catch (...) {
      model.reset();
      error.description = "model load failed: out of memory";
    }
    if (!model && error.description.empty()) error.description = "model load failed";
    // The error is a local of this job, so the handler may use the pointer only during the call.
    handler(model, model ? nullptr : &error);
  };
  try {
    return LoadTask(std::thread(std::move(job)));
  } catch (const std::system_error&) {
    const Error error{"model load failed: no loader thread"};
    handler(nullptr, &error);
    return LoadTask();
  }
}

std::vector<ComputeDevice> Model::availableComputeDevices() { return currentRuntime()->computeDevices(); }

std::shared_ptr<ModelAsset> ModelAsset::fromDefinition(Data definition, Error* error) {
  return currentRuntime()->makeAsset(definition, nullptr, error);
}

std::shared_ptr<ModelAsset> ModelAsset::fromDefinition(Data definition, const BlobMapping& blobs, Error* error) {
  return currentRuntime()->makeAsset(definition, &blobs, error);
}

std::shared_ptr<Runtime> currentRuntime() {
  std::lock_guard lock(globals().mutex);
  return globals().runtime;
}

std::shared_ptr<Runtime> setRuntime(std::shared_ptr<Runtime> runtime) {
  // Keeps the stored runtime non-null, which lets callers dereference currentRuntime() unchecked.
  if (!runtime) runtime = std::make_shared<NullRuntime>();
  std::lock_guard lock(globals().mutex);
  return std::exchange(globals().runtime, std::move(runtime));
}

void systemLog(std::string_view message) {
  LogSink sink;
  {
    std::lock_guard lock(globals().mutex);
    // The mutex is not recursive; calling a copy outside the lock lets a sink log or replace
    // itself without deadlock.
    sink = globals().logSink;
  }
  if (sink) {
    sink(message);
  } else {
    std::fprintf(stderr, "coreml: %.*s\n", static_cast<int>(message.size()), message.data());
  }
}

LogSink setLogSink(LogSink sink) {
  std::lock_guard lock(globals().mutex);
  return std::exchange(globals().logSink, std::move(sink));
}

}  // namespace ml
