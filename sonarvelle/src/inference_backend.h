// InferenceBackend: how the streaming core runs a model. Implemented by the CoreML backend and
// by the CPU engine.
#pragma once

namespace sv {

class InferenceBackend {
public:
  virtual ~InferenceBackend() = default;

  // Runs the model once, synchronously. input and output are the core's tensors (float32, or
  // float16 when the model description's fp16 flag is set) laid out as the description's input
  // and output shapes; memoryIn is read and memoryOut written, memoryStateSize bytes each (both
  // null when the model has no memory state). On success the whole output tensor is written and
  // the result is null; on failure the result is a static error text (never freed).
  virtual const char* run(const void* input, void* output, const void* memoryIn, void* memoryOut) = 0;

  const char* name = "";         // static text: "CoreML CPU", ..., "Sonarvelle CPU"
  const char* error = nullptr;   // null when usable, else a static error text

protected:
  InferenceBackend() = default;
  InferenceBackend(const InferenceBackend&) = delete;
  InferenceBackend& operator=(const InferenceBackend&) = delete;
};

}  // namespace sv
