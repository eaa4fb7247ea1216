// The CoreML backend's static error texts: construction errors (the backend's `error`) and run
// errors (the result of `run`).
#pragma once

namespace sv::err {
// Construction.
inline constexpr const char* kPackageManifestOutOfRange = "mlpackage manifest out of range";
// Also covers text that parses but whose top level is not an array, such as a lone object.
inline constexpr const char* kPackageJsonParseFailed = "mlpackage json parse failed";
inline constexpr const char* kPackageEmpty = "mlpackage is empty";
inline constexpr const char* kPackageFileOutOfRange = "mlpackage file out of range";
inline constexpr const char* kPackageNoModel = "mlpackage has no model.mlmodel";
// Doubles as the backend constructor's answer to every exception other than std::bad_alloc, so it
// can also appear after an asset was created.
inline constexpr const char* kAssetCreationFailed = "model asset creation failed";
inline constexpr const char* kAssetLoadFailed = "model asset load failed";
inline constexpr const char* kNoInputs = "the model has no inputs";
inline constexpr const char* kInputNotTensor = "model input is not a tensor";
inline constexpr const char* kInputNoDimensions = "model input has no dimensions";
inline constexpr const char* kMemoryInputNotTensor = "model memory input is not a tensor";
inline constexpr const char* kMemoryInputNoDimensions = "model memory input has no dimensions";
// Element counts and types are compared, not dimensions: a declared {4, 8} fits a core shape of
// {1, 1, 4, 8}, since both hold 32 elements.
inline constexpr const char* kInputMismatch = "model input does not match the model description";
inline constexpr const char* kOutputMismatch = "model output does not match the model description";
inline constexpr const char* kMemoryMismatch = "model memory state does not match the model description";
// Running.
inline constexpr const char* kInputTensorNull = "input tensor is null";
inline constexpr const char* kMemoryTensorNull = "memory tensor is null";
inline constexpr const char* kPredictionError = "prediction error";
inline constexpr const char* kNoOutputTensor = "no output tensor";
// The main output is copied before the memory, so the caller's output buffer is already filled
// when this is returned.
inline constexpr const char* kNoMemoryTensor = "no memory tensor";
}  // namespace sv::err
