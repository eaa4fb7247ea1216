// FakeRuntime: a model runtime for tests, with a small definition format of its own:
//
//   "FAKEML1\n" followed by one JSON object
//   {
//     "inputs":  [{"name": "input", "type": "float32", "shape": [1, 4, 16, 2049]}, ...],
//     "outputs": [{"name": "output", "type": "float32", "shape": [2, 4, 16, 2049],
//                  "strides": [...], "source": "input", "add": 0,
//                  "producedType": "int32", "producedShape": [...]}, ...],
//     "blobs":   [{"path": "weights/weight.bin", "size": 16, "first": 7}],
//     "failLoad": false,
//     "failPredict": [2, 3]
//   }
//
// Features: "type" is "float16", "float32", "float64", "int32" or a numeric type code; a
// feature without "type" is not a multi-array (an output of that kind yields a plain number).
// "shape" may be empty or absent (no dimensions declared).
//
// Predictions: every declared multi-array input must be given with its type and element count.
// Output element i (row-major over its produced shape) is source[i mod count(source)] + add,
// converted to the output's type; with equal types and add 0 the element bytes are copied
// unchanged. "source" defaults to the first input. An output is described by "type"/"shape"
// but produced with "producedType"/"producedShape" when given (a model that lies about its
// outputs), laid out by "strides" (padding allowed; contiguous when absent).
//
// "blobs" must all be present in the package's blob mapping with that size (and first byte);
// "failLoad" fails every load; "failPredict" lists the 1-based calls of each loaded model that
// fail. A definition without the magic line is refused with an error.
//
// The runtime records the configuration of every load, counts predictions and traces the first
// element of each input (how tests watch a memory state go round); its compute
// device list is set by the test. All of it may be used from any thread.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "ml/ml.h"

namespace ml {

class FakeRuntime final : public Runtime {
public:
  static constexpr std::string_view kMagic = "FAKEML1\n";

  FakeRuntime();
  std::shared_ptr<ModelAsset> makeAsset(Data definition, const BlobMapping* blobs, Error* error) override;
  std::vector<ComputeDevice> computeDevices() override;

  void setComputeDevices(std::vector<ComputeDevice> devices);
  std::vector<ModelConfiguration> configurations() const;  // one per load, in order
  std::size_t predictions() const;                          // over every model of this runtime
  // The first element of the named input at every prediction that received it (failing ones
  // included), in call order over every model of this runtime.
  std::vector<double> inputTrace(const std::string& name) const;

  struct Records;

private:
  std::shared_ptr<Records> records_;
};

}  // namespace ml
