// ChunkBuffer: assembles the model's input chunks, carries the overlap from one chunk into the
// next, crossfades every stem's new chunk with the faded tail of the previous one and decides
// how many frames each chunk releases.
//
// Block models (stftFrames != 1), N = chunk, O = overlap:
//
//   input   |<-------- chunk k -------->|
//                             |<-- O -->|<---- hop ---->|     chunk k+1 starts O before k's end
//   output  |<--- N - O --->|  tail k   |                     tail k crossfades into k+1's head
//
//   The first chunk needs N frames and releases N - O; each later one needs and releases the hop
//   N - O; a final (flushed) chunk also releases the held-back O frames plus its real frames.
//   Output lags input by O frames.
// Frame models (stftFrames == 1): no overlap; the first three chunks release nothing (the frame
//   transforms' latency), every later one N frames.
//
// The core writes input through writePointers (one per channel) and keeps needed/valid up to
// date itself. Single-threaded; nothing allocates after construction.
#pragma once

#include "aligned_buffer.h"

namespace sv {

class ChunkBuffer {
public:
  ChunkBuffer(unsigned frames, unsigned chunk, unsigned overlap, unsigned stems, unsigned channels);
  ChunkBuffer(const ChunkBuffer&) = delete;
  ChunkBuffer& operator=(const ChunkBuffer&) = delete;

  // False when an allocation failed; such a buffer must not be used.
  bool ok() const { return ok_; }

  // Nothing pending, counters zero, a full chunk needed. The input block and tails stay.
  void reset();
  // Crossfades stem chunk x (C regions of N floats) in place with stem s's previous tail, keeps
  // its new tail, and returns the frames of x this chunk releases (from frame 0).
  unsigned emit(float* x, unsigned stem);
  // Moves on to the next chunk: the last O input frames become the start of the next one.
  void advance();
  // Zero-completes the chunk for one of a frame model's drain runs (counts as a whole chunk).
  void padForDrain();
  // Zero-completes a partial chunk for the final flush run; no-op when nothing is needed.
  void padFinal();

  float* input() { return input_.data(); }              // C regions of N floats
  const float* input() const { return input_.data(); }
  float* channelInput(unsigned c) { return input_.data() + std::size_t{c} * chunk; }
  float** writePointers() { return writePointers_.data(); }
  const float* tail(unsigned stem, unsigned c) const { return tails_.data() + (std::size_t{stem} * channels + c) * overlap; }

  unsigned needed;   // frames still missing before the chunk is complete
  unsigned valid;    // frames of the current chunk that hold real input (carried overlap included)
  unsigned counter;  // chunks emitted since construction or reset
  bool final;        // completed by the final flush
  const unsigned chunk, overlap, channels;
  const bool frameModel;

private:
  AlignedBuffer<float*> writePointers_;
  AlignedBuffer<float> input_;
  AlignedBuffer<float> tails_;  // stems x C regions of O floats
  AlignedBuffer<float> fade_;   // 2O floats: fade-in, then fade-out
  bool ok_ = false;
};

}  // namespace sv
