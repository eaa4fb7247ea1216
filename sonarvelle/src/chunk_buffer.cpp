/*
 * Keeps the input window of the current chunk and crossfades successive model outputs where they
 * overlap. For each chunk, emit() runs once per stem and advance() follows, because the stems
 * share counter, valid and final.
 */
#include "chunk_buffer.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace sv {

ChunkBuffer::ChunkBuffer(unsigned frames, unsigned chunk_, unsigned overlap_, unsigned stems, unsigned channels_)
    : needed(chunk_), valid(0), counter(0), final(false), chunk(chunk_),
      overlap(frames == 1 ? 0 : overlap_), channels(channels_), frameModel(frames == 1) {
  if (overlap >= chunk && chunk > 0) return;
  if (!writePointers_.allocate(channels) || !input_.allocate(std::size_t{channels} * chunk)) return;
  if (!frameModel && overlap > 0) {
    if (!tails_.allocate(std::size_t{stems} * channels * overlap) || !fade_.allocate(2 * std::size_t{overlap})) return;
    // Rises from 0 to 1 over the first half and falls back over the second, so fadeIn[i] +
    // fadeOut[i] is 1: with overlap 4, index 2 gives 0.5 and 0.5.
    for (unsigned k = 0; k < 2 * overlap; ++k)
      fade_[k] = static_cast<float>(0.5 - 0.5 * std::cos(M_PI * k / static_cast<double>(overlap)));
  }
  ok_ = true;
}

void ChunkBuffer::reset() {
  // Old tails may stay: at counter 0 emit() overwrites them unread.
  valid = 0;
  counter = 0;
  final = false;
  needed = chunk;
}

unsigned ChunkBuffer::emit(float* x, unsigned stem) {
  if (frameModel) {
    if (counter < 3) return 0;
  } else if (overlap > 0) {
    const float* fadeIn = fade_.data();
    const float* fadeOut = fade_.data() + overlap;
    for (unsigned c = 0; c < channels; ++c) {
      float* xc = x + std::size_t{c} * chunk;
      float* t = tails_.data() + (std::size_t{stem} * channels + c) * overlap;
      if (counter > 0)
        for (unsigned i = 0; i < overlap; ++i) xc[i] = std::fma(xc[i], fadeIn[i], t[i]);
      // Taken after the crossfade: with O > N/2 the two ranges overlap.
      const float* end = xc + (chunk - overlap);
      for (unsigned i = 0; i < overlap; ++i) t[i] = fadeOut[i] * end[i];
    }
  }
  // With chunk 8 and overlap 6 a normal chunk releases 2 frames, a final one up to 8.
  return std::min(final ? chunk : chunk - overlap, valid);
}

void ChunkBuffer::advance() {
  ++counter;
  final = false;
  valid = overlap;
  needed = chunk - overlap;
  if (!frameModel && overlap > 0) {
    for (unsigned c = 0; c < channels; ++c) {
      float* region = channelInput(c);
      std::memmove(region, region + (chunk - overlap), sizeof(float) * overlap);
    }
  }
}

void ChunkBuffer::padForDrain() {
  for (unsigned c = 0; c < channels; ++c)
    std::memset(channelInput(c) + (chunk - needed), 0, sizeof(float) * needed);
  valid = chunk;
  needed = 0;
}

void ChunkBuffer::padFinal() {
  if (needed == 0) return;
  for (unsigned c = 0; c < channels; ++c)
    std::memset(channelInput(c) + (chunk - needed), 0, sizeof(float) * needed);
  needed = 0;
  // valid is left unraised, so emit() does not count the zero padding as output.
  final = true;
}

}  // namespace sv
