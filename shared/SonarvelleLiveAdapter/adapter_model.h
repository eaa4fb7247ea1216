// A separation model loaded once for several adapters.
//
// Loading a model (reading the file, decrypting it, packing the weights for the backend) costs
// far more than calibrating it, and a session that searches chunk modes creates one adapter per
// mode tried. So the session loads the model once and creates each mode's adapter from it: the
// adapter's separator is a clone of the model's separator (the framework's clone form), which
// shares the loaded model and streams on its own, so only calibration is repeated per mode.
//
// The model's separator is never run, so every clone starts from the model's initial state. The
// functions follow the adapter's flat rules: nothing throws, failures leave the message in the
// error buffer. A model is used by one thread at a time; its adapters are independent of it and
// of each other and outlive it.
#pragma once

#include <MarloLiveCore.h>

#include <cstddef>
#include <cstdint>
#include <memory>

struct SonarvelleLiveModel;

extern "C" {

// Checks the rate and type, reads the model file whole and constructs the separator in
// `chunk_mode`, with the adapter creation's messages; null on failure.
SonarvelleLiveModel* sonarvelle_live_model_load(const char* model_path, uint32_t input_sample_rate,
                                                const char* chunk_mode, uint32_t separation_type,
                                                char* error, size_t error_length) noexcept;
void sonarvelle_live_model_destroy(SonarvelleLiveModel* model) noexcept;

// Creates a calibrated adapter in `chunk_mode` over a clone of the model's separator. Its
// warm-up ms is the model's load time plus its own creation time: what creating it alone costs.
// Only an adapter whose calibration passes is primed with silence (and has its alignment
// measured): one that does not is returned as calibration left it, for its summary alone, since
// a search across modes only discards it.
SonarvelleLiveAdapter* sonarvelle_live_create_from_model(
    const SonarvelleLiveModel* model, const char* chunk_mode,
    const SonarvelleCalibrationPolicy* policy, char* error, size_t error_length) noexcept;

}  // extern "C"

namespace live {
struct ModelDeleter {
  void operator()(SonarvelleLiveModel* model) const noexcept {
    sonarvelle_live_model_destroy(model);
  }
};
using ModelPtr = std::unique_ptr<SonarvelleLiveModel, ModelDeleter>;
}  // namespace live
