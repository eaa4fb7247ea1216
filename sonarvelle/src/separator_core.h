// SeparatorCore: the streaming engine behind every working SonarvelleSeparator.
//
//   input frames --(int16/float, interleaved/planar, resampled)--> ChunkBuffer
//   each complete chunk: forward STFT -> backend run (under the model mutex, ping-pong memory
//   state) -> inverse STFT (+ residual) -> per-stem crossfade -> caller's output format
//
// Ownership: the loaded model (description, backend, decrypted container, model mutex) lives in
// a reference-counted SharedModel. A source core and its clones each hold a reference, so the
// model stays alive until the last of them is gone, whatever the order of destruction. Every
// other buffer (chunk buffer, transforms, tensors, stems, output, memory state) is per core.
//
// Threads: one thread at a time per core. The model mutex is held exactly around
// InferenceBackend::run; clones of one model may stream on different threads.
//
// Allocation happens at construction, when prepareForNewContent changes the stem count or the
// overlap, and when a process call needs more output room; the steady state allocates nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "aligned_buffer.h"
#include "chunk_buffer.h"
#include "inference_backend.h"
#include "linear_resampler.h"
#include "model_info.h"
#include "stft.h"

namespace sv {

inline constexpr unsigned kProcessError = 0xFFFFFFFFu;

// The parts of one loaded model that a source and its clones share.
struct SharedModel {
  ModelInfo info;
  std::unique_ptr<std::uint8_t[]> container;  // decrypted container; the backend may use its payload in place
  std::unique_ptr<InferenceBackend> backend;  // declared after the container: destroyed before it
  bool cpuBackend = false;                    // the backend is the framework's CPU engine
  std::mutex mutex;                           // held around every backend run
};

// The option word decoded (the bits are the public kOption* values).
struct DecodedOptions {
  bool int16Input, interleavedInput, int16Output, interleavedOutput, residual;
  int residualSelector;  // -1: all stems, else 0..3
  unsigned overlap;      // frames shared by consecutive chunks
  unsigned stems;        // model stems, plus one with the residual
};
DecodedOptions decodeOptions(unsigned options, const ModelInfo& info);

class SeparatorCore {
public:
  // Creates a source core. memoryState holds two slots of memoryStateSize bytes with slot 0
  // filled (empty when the model has none); extra is the container's extra block (read here,
  // not kept). On failure returns null and sets *error to a static text.
  static std::unique_ptr<SeparatorCore> create(std::shared_ptr<SharedModel> model, unsigned inputRate,
                                               unsigned options, AlignedBuffer<std::uint8_t> memoryState,
                                               const void* extra, std::size_t extraLength, const char** error);
  // Creates a clone: shares source's model, copies its memory slot 0 and its inverse-transform
  // factors, streams on its own.
  static std::unique_ptr<SeparatorCore> clone(const SeparatorCore& source, unsigned inputRate, unsigned options,
                                              const char** error);
  ~SeparatorCore();
  SeparatorCore(const SeparatorCore&) = delete;
  SeparatorCore& operator=(const SeparatorCore&) = delete;

  // New content at input rate r (0: the model's rate) with option word o. Memory state, the
  // ping-pong index and the transforms' history carry on.
  void prepareForNewContent(unsigned inputRate, unsigned options);
  // Streams frames (inputs null: flush) and returns the frames written to every output region,
  // or kProcessError. *outputs is set to the pointer array first, always. A failed run leaves
  // its chunk pending (framesNeeded() 0) for the next call with frames or the next flush; a
  // failed flush is resumed by the next flush, which returns everything the flush released.
  unsigned process(void** inputs, unsigned frames, void*** outputs);

  unsigned framesNeeded() const;  // at the input rate
  const ModelInfo& info() const { return model_->info; }
  const char* backendName() const { return model_->backend->name; }
  unsigned stems() const { return stems_; }
  const char* stemName(unsigned index) const;  // "residual" past the model stems, null past all

  // For tests and diagnostics.
  unsigned capacity() const { return capacity_; }
  unsigned overlap() const { return overlap_; }
  unsigned hop() const;
  unsigned pingPong() const { return pingPong_; }
  const std::shared_ptr<SharedModel>& model() const { return model_; }

private:
  explicit SeparatorCore(std::shared_ptr<SharedModel> model);
  const char* initialize(unsigned inputRate, unsigned options, const void* extra, std::size_t extraLength);
  bool ensureCapacity(std::uint64_t frames);
  void pointOutputs();
  void fill(void** inputs, unsigned p, unsigned remaining, unsigned need, unsigned& written, unsigned& consumed);
  bool runChunk(unsigned& produced);
  void writeStem(unsigned stem, const float* x, unsigned frames, unsigned at);
  unsigned flush();

  std::shared_ptr<SharedModel> model_;
  LinearResampler resampler_;
  std::unique_ptr<ChunkBuffer> chunk_;
  std::unique_ptr<Stft> stft_;
  std::unique_ptr<Istft> istft_;
  AlignedBuffer<float> output_;        // capacity x stems x C samples (float or int16 per region)
  AlignedBuffer<float> inTensor_, outTensor_;
  AlignedBuffer<float> stemsBuffer_;   // stems x C x N
  AlignedBuffer<void*> pointers_;      // stems x C entries handed to the caller
  AlignedBuffer<std::uint16_t> halfIn_, halfOut_;
  AlignedBuffer<std::uint8_t> memory_; // two slots of memoryStateSize bytes
  unsigned capacity_ = 0;
  unsigned inputRate_ = 0;
  unsigned stems_ = 0;
  unsigned overlap_ = 0;
  std::size_t inCount_ = 0, outCount_ = 0;
  DecodedOptions options_{};
  unsigned reconstructed_ = 0;         // R
  unsigned pingPong_ = 0;              // the memory slot the last successful run wrote
  bool broken_ = false;                // a reallocation in prepareForNewContent failed
  bool retryTransformed_ = false;      // the pending chunk's transform is in inTensor_
  bool retrySilent_ = false;           // and the transform found it silent
  // A flush stopped by a failed run; the next flush resumes it. Cleared by new input and by
  // prepareForNewContent.
  bool flushing_ = false;
  unsigned flushProduced_ = 0;         // frames the stopped flush had written
  unsigned drainPasses_ = 0;           // frame models: drain runs still to do
  unsigned drainBase_ = 0;             // frame models: zero padding at the end of the drain
};

}  // namespace sv
