// The whole public boundary of libsonarvellelib: one class that streams audio through a
// separation model and hands back its stems.
//
// Contract
// - Nothing throws. Construction leaves an initialization error (null on success, else a static
//   text valid for the life of the program); process() returns 0xFFFFFFFF on error.
// - Not internally synchronised: all calls on one separator, getters included, come from one
//   thread at a time. Clones (the 0xFFFFFFFF size form) share the loaded model and may run on
//   different threads; their inference runs are serialised by one model mutex.
// - Output buffers belong to the separator and stay valid until the next process(),
//   prepareForNewContent() or destruction.
#ifndef SONARVELLE_SEPARATOR_H
#define SONARVELLE_SEPARATOR_H

#if defined(__GNUC__)
#define SONARVELLE_API __attribute__((visibility("default")))
#else
#define SONARVELLE_API
#endif

namespace sv {
class SeparatorCore;
}

// SeparatorOptions: the 32-bit option word of the constructor and of prepareForNewContent().
enum : unsigned {
  kOptionCpuOnly = 0x1,           // CoreML limited to CPU compute units (constructor only)
  kOptionInt16Input = 0x2,        // input samples are int16 (times the float nearest 1/32767)
  kOptionInterleavedInput = 0x4,  // 2-channel models: one interleaved L/R input buffer
  kOptionInt16Output = 0x8,       // output clamped to [-1, 1], times 32767.0, truncated
  kOptionInterleavedOutput = 0x10,// 2-channel models: one interleaved L/R buffer per stem
  kOptionChunk2X = 0x20,          // overlap (chunkSize >> 1) * 1
  kOptionChunk4X = 0x40,          // overlap (chunkSize >> 2) * 3
  kOptionChunk8X = 0x80,          // overlap (chunkSize >> 3) * 7
  kOptionChunk16X = 0x100,        // overlap (chunkSize >> 4) * 15
  kOptionChunk32X = 0x200,        // overlap (chunkSize >> 5) * 31
  kOptionChunk64X = 0x400,        // overlap (chunkSize >> 6) * 63
  kOptionResidual = 0x800,        // one more stem, "residual": mixture minus the stems
  kOptionResidualOfStem0 = 0x1000,// the residual is taken against stem 0 only
  kOptionResidualOfStem1 = 0x2000,
  kOptionResidualOfStem2 = 0x4000,
  kOptionResidualOfStem3 = 0x8000,
};

class SONARVELLE_API SonarvelleSeparator {
public:
  // model/modelSize: the encrypted model container, only read during construction.
  // modelSize == 0xFFFFFFFF: model points to a working SonarvelleSeparator and this one
  // becomes its clone. inputSampleRate 0 means the model's rate. reserved is ignored.
  SonarvelleSeparator(void* model, unsigned modelSize, unsigned inputSampleRate, unsigned options,
                      int reserved);
  ~SonarvelleSeparator();
  SonarvelleSeparator(const SonarvelleSeparator&) = delete;
  SonarvelleSeparator& operator=(const SonarvelleSeparator&) = delete;

  const char* getInitializationError();
  unsigned getNumberOfChannels();
  unsigned getOutputSamplerate();
  const char* getBackendName();
  unsigned char getNumberOfStems();
  const char* getStemName(unsigned char index);
  // Input frames that complete the next chunk: the model-rate count times inputRate/modelRate
  // (single precision, rounded up) when resampling, at most 0xFFFFFFFF. 0 while a chunk is
  // pending after a failed run (see process).
  unsigned getFramesNeeded();
  void prepareForNewContent(unsigned inputSampleRate, unsigned options);

  // Streams `frames` input frames (or flushes when inputs is null) and returns the frames
  // written to each output buffer, or 0xFFFFFFFF on error. *outputs is set first, always.
  //
  // A chunk whose inference run fails stays complete and pending, and getFramesNeeded()
  // returns 0 while it does. It is retried only by a call with at least one frame (the chunk
  // runs again before that call's input is taken) or by a flush: a caller that passes
  // getFramesNeeded() frames must pass at least 1 in that state. A flush stops at its first
  // failed run and returns 0xFFFFFFFF; the next flush resumes it from that run and returns
  // every frame the flush released. A call with frames in between gives the flush up.
  unsigned process(void** inputs, unsigned frames, void*** outputs);

private:
  sv::SeparatorCore* core;
  const char* initializationError;
};

#endif
