#include "separator_core.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "errors.h"
#include "half_float.h"
#include "sonarvelle/SonarvelleSeparator.h"

namespace sv {
namespace {

constexpr const char* kResidualName = "residual";

// Float sample to int16: clamped to [-1, 1], times 32767, truncated toward zero; NaN gives 0.
inline std::int16_t toInt16(float x) {
  if (std::isnan(x)) return 0;
  const float c = x < -1.0f ? -1.0f : (x > 1.0f ? 1.0f : x);
  return static_cast<std::int16_t>(c * 32767.0f);
}

unsigned overlapFor(unsigned options, unsigned chunk, unsigned modelOverlap) {
  static constexpr unsigned kChunkBits[] = {kOptionChunk2X,  kOptionChunk4X,  kOptionChunk8X,
                                            kOptionChunk16X, kOptionChunk32X, kOptionChunk64X};
  for (unsigned k = 1; k <= 6; ++k)
    if (options & kChunkBits[k - 1]) return (chunk >> k) * ((1u << k) - 1);
  return modelOverlap;
}

}  // namespace

DecodedOptions decodeOptions(unsigned options, const ModelInfo& info) {
  DecodedOptions d{};
  d.int16Input = options & kOptionInt16Input;
  d.interleavedInput = (options & kOptionInterleavedInput) && info.numChannels == 2;
  d.int16Output = options & kOptionInt16Output;
  d.interleavedOutput = (options & kOptionInterleavedOutput) && info.numChannels == 2;
  d.residual = options & kOptionResidual;
  d.residualSelector = -1;
  static constexpr unsigned kResidualBits[] = {kOptionResidualOfStem0, kOptionResidualOfStem1,
                                               kOptionResidualOfStem2, kOptionResidualOfStem3};
  for (int k = 0; k < 4; ++k) {
    if (options & kResidualBits[k]) {
      d.residualSelector = k;
      break;
    }
  }
  d.overlap = overlapFor(options, info.chunkSize, info.overlapLen);
  d.stems = info.stemCount + (d.residual ? 1 : 0);
  return d;
}

SeparatorCore::SeparatorCore(std::shared_ptr<SharedModel> model) : model_(std::move(model)) {}

SeparatorCore::~SeparatorCore() = default;

std::unique_ptr<SeparatorCore> SeparatorCore::create(std::shared_ptr<SharedModel> model, unsigned inputRate,
                                                     unsigned options, AlignedBuffer<std::uint8_t> memoryState,
                                                     const void* extra, std::size_t extraLength, const char** error) {
  *error = nullptr;
  if (!model || !model->backend) {
    *error = err::kInvalidModelInfo;
    return nullptr;
  }
  std::unique_ptr<SeparatorCore> core(new (std::nothrow) SeparatorCore(std::move(model)));
  if (!core) {
    *error = err::kOutOfMemory;
    return nullptr;
  }
  core->memory_ = std::move(memoryState);
  if ((*error = core->initialize(inputRate, options, extra, extraLength))) return nullptr;
  return core;
}

std::unique_ptr<SeparatorCore> SeparatorCore::clone(const SeparatorCore& source, unsigned inputRate, unsigned options,
                                                    const char** error) {
  *error = nullptr;
  std::unique_ptr<SeparatorCore> core(new (std::nothrow) SeparatorCore(source.model_));
  if (!core) {
    *error = err::kOutOfMemory;
    return nullptr;
  }
  const std::size_t slot = source.info().memoryStateSize;
  if (slot > 0) {
    if (!core->memory_.allocate(2 * slot) || source.memory_.size() < slot) {
      *error = err::kMemoryStateAllocation;
      return nullptr;
    }
    std::memcpy(core->memory_.data(), source.memory_.data(), slot);
  }
  if ((*error = core->initialize(inputRate, options, nullptr, 0))) return nullptr;
  core->istft_->copyStateFrom(*source.istft_);
  return core;
}

const char* SeparatorCore::initialize(unsigned inputRate, unsigned options, const void* extra,
                                      std::size_t extraLength) {
  const ModelInfo& in = info();
  const bool cpu = model_->cpuBackend;
  const unsigned c = in.numChannels, n = in.chunkSize, f = in.stftFrames(), bins = in.numBins();
  const unsigned b = bins & ~1u;
  if (transformGeometryError(n, f, bins)) return err::kInvalidModelInfo;
  reconstructed_ = ((cpu && in.stemCount >= 2) ? in.stemCount - 1 : in.stemCount) * c;
  // The tensors are sized by the description's shapes; the transforms must fit inside them.
  const std::uint64_t width = cpu ? b : b + 1;
  inCount_ = in.inputElementCount();
  outCount_ = in.outputElementCount();
  if (std::uint64_t{c} * 2 * f * width > inCount_ || std::uint64_t{reconstructed_} * 2 * f * width > outCount_)
    return err::kInvalidModelInfo;
  if (in.memoryStateSize > 0 && memory_.size() < 2 * std::size_t{in.memoryStateSize})
    return err::kMemoryStateAllocation;

  capacity_ = n;
  stems_ = 0;
  overlap_ = 0;
  prepareForNewContent(inputRate, options);
  if (broken_) return err::kOutOfMemory;

  if (f != 1) {
    stft_ = std::make_unique<BlockStft>(n, c, f, bins, in.normalized);
    istft_ = std::make_unique<BlockIstft>(n, c, reconstructed_, extra, extraLength, f, bins, in.normalized);
  } else {
    stft_ = std::make_unique<FrameStft>(bins, c);
    istft_ = std::make_unique<FrameIstft>(bins, reconstructed_);
  }
  if (!stft_->ok() || !istft_->ok()) return err::kOutOfMemory;
  if (!inTensor_.allocate(inCount_) || !outTensor_.allocate(outCount_)) return err::kOutOfMemory;
  if (in.fp16 && (!halfIn_.allocate(inCount_) || !halfOut_.allocate(outCount_))) return err::kOutOfMemory;
  return nullptr;
}

void SeparatorCore::prepareForNewContent(unsigned inputRate, unsigned options) {
  const ModelInfo& in = info();
  const unsigned rate = inputRate == 0 ? in.samplerate : inputRate;
  inputRate_ = rate;
  flushing_ = false;
  retryTransformed_ = false;  // a pending chunk is dropped with the old content
  resampler_.clear();
  resampler_.ratio = rate == in.samplerate ? 0.0f : static_cast<float>(rate) / static_cast<float>(in.samplerate);
  options_ = decodeOptions(options, in);

  const unsigned c = in.numChannels, n = in.chunkSize;
  if (broken_ || options_.stems != stems_ || options_.overlap != overlap_) {
    stems_ = options_.stems;
    overlap_ = options_.overlap;
    broken_ = true;  // until every buffer below is in place
    chunk_.reset();
    const std::size_t perChunk = std::size_t{stems_} * c;
    if (!stemsBuffer_.allocate(perChunk * n) || !output_.allocate(perChunk * capacity_) ||
        !pointers_.allocate(perChunk))
      return;
    chunk_.reset(new (std::nothrow) ChunkBuffer(in.stftFrames(), n, overlap_, stems_, c));
    if (!chunk_ || !chunk_->ok()) {
      chunk_.reset();
      return;
    }
    broken_ = false;
  } else {
    chunk_->reset();
  }
  stemsBuffer_.zero();
  output_.zero();
  pointOutputs();
}

void SeparatorCore::pointOutputs() {
  const unsigned c = info().numChannels;
  float* base = output_.data();
  if (options_.interleavedOutput) {
    // One entry per stem, each a region of 2 x capacity interleaved samples; the rest unused.
    for (unsigned i = 0; i < stems_ * c; ++i) pointers_[i] = i < stems_ ? base + std::size_t{i} * c * capacity_ : nullptr;
    return;
  }
  for (unsigned i = 0; i < stems_ * c; ++i) pointers_[i] = base + std::size_t{i} * capacity_;
}

unsigned SeparatorCore::hop() const {
  return chunk_ ? chunk_->chunk - chunk_->overlap : info().chunkSize;
}

unsigned SeparatorCore::framesNeeded() const {
  if (!chunk_) return 0;
  const unsigned need = chunk_->needed;
  if (resampler_.ratio == 0.0f) return need;
  // A high input rate over a low model rate can scale a chunk past 32 bits; converting such a
  // float to unsigned is undefined, so the count saturates instead.
  const float frames = std::ceil(static_cast<float>(need) * resampler_.ratio);
  if (!(frames < 4294967296.0f)) return 0xFFFFFFFFu;
  return static_cast<unsigned>(frames);
}

const char* SeparatorCore::stemName(unsigned index) const {
  if (index < info().stemCount) return info().stemNames[index].c_str();
  if (index < stems_) return kResidualName;
  return nullptr;
}

bool SeparatorCore::ensureCapacity(std::uint64_t frames) {
  if (frames <= capacity_) return true;
  if (frames > 0xFFFFFFFFull) return false;
  const std::uint64_t samples = frames * stems_ * info().numChannels;
  if (samples > (std::uint64_t{1} << 40)) return false;
  AlignedBuffer<float> grown;
  if (!grown.allocate(static_cast<std::size_t>(samples))) return false;
  output_ = std::move(grown);
  capacity_ = static_cast<unsigned>(frames);
  pointOutputs();
  return true;
}

unsigned SeparatorCore::process(void** inputs, unsigned frames, void*** outputs) {
  if (outputs) *outputs = pointers_.data();
  if (broken_) return kProcessError;
  if (!inputs) return flush();
  if (!inputs[0]) return kProcessError;
  const unsigned c = info().numChannels, n = info().chunkSize;
  if (!options_.interleavedInput)
    for (unsigned ch = 1; ch < c; ++ch)
      if (!inputs[ch]) inputs[ch] = inputs[ch - 1];

  // Output room for every frame this call can release. The rounded rule ceil(n / N) * N covers
  // calls sized by framesNeeded(); other counts can complete more chunks, so the room is also
  // sized from the chunks the call can complete, each releasing at most one hop.
  const float ratio = resampler_.ratio;
  const std::uint64_t expected = ratio == 0.0f ? frames : static_cast<std::uint64_t>(static_cast<float>(frames) / ratio);
  const std::uint64_t rounded = (expected / n + (expected % n > 0 ? 1 : 0)) * n;
  const std::uint64_t modelFrames =
      ratio == 0.0f ? frames : static_cast<std::uint64_t>((static_cast<double>(frames) + 1.0) / ratio) + 2;
  const std::uint64_t step = hop(), need0 = chunk_->needed;
  std::uint64_t chunks = 0;
  if (need0 == 0) chunks = 1 + modelFrames / step;  // the pending chunk runs first
  else if (modelFrames >= need0) chunks = 1 + (modelFrames - need0) / step;
  if (!ensureCapacity(std::max(rounded, chunks * step))) return kProcessError;

  unsigned produced = 0;
  if (frames == 0) return 0;
  flushing_ = false;  // new input: a flush left unfinished by a failure is given up
  unsigned p = 0, remaining = frames;
  for (;;) {
    unsigned need = chunk_->needed;
    if (need > 0)
      for (unsigned ch = 0; ch < c; ++ch) chunk_->writePointers()[ch] = chunk_->channelInput(ch) + (n - need);
    unsigned written = 0, consumed = 0;
    if (need > 0) fill(inputs, p, remaining, need, written, consumed);
    need -= written;
    chunk_->valid += written;
    chunk_->needed = need;
    if (need == 0 && !runChunk(produced)) return kProcessError;
    remaining -= consumed;
    p += consumed;
    if (remaining == 0) break;
  }
  return produced;
}

void SeparatorCore::fill(void** inputs, unsigned p, unsigned remaining, unsigned need, unsigned& written,
                         unsigned& consumed) {
  const unsigned c = info().numChannels;
  float** dst = chunk_->writePointers();
  const bool int16 = options_.int16Input;
  if (resampler_.ratio == 0.0f) {
    const unsigned take = std::min(need, remaining);
    if (options_.interleavedInput) {
      for (unsigned i = 0; i < take; ++i) {
        const std::size_t at = 2 * (std::size_t{p} + i);
        if (int16) {
          const auto* s = static_cast<const std::int16_t*>(inputs[0]);
          dst[0][i] = static_cast<float>(s[at]) * LinearResampler::kInt16Scale;
          dst[1][i] = static_cast<float>(s[at + 1]) * LinearResampler::kInt16Scale;
        } else {
          const auto* s = static_cast<const float*>(inputs[0]);
          dst[0][i] = s[at];
          dst[1][i] = s[at + 1];
        }
      }
    } else {
      for (unsigned ch = 0; ch < c; ++ch) {
        if (int16) {
          const auto* s = static_cast<const std::int16_t*>(inputs[ch]) + p;
          for (unsigned i = 0; i < take; ++i) dst[ch][i] = static_cast<float>(s[i]) * LinearResampler::kInt16Scale;
        } else {
          std::memcpy(dst[ch], static_cast<const float*>(inputs[ch]) + p, sizeof(float) * take);
        }
      }
    }
    written = consumed = take;
    return;
  }

  if (options_.interleavedInput) {
    if (int16) resampler_.int16Interleaved(static_cast<const std::int16_t*>(inputs[0]) + 2 * std::size_t{p}, dst, remaining, need);
    else resampler_.floatInterleaved(static_cast<const float*>(inputs[0]) + 2 * std::size_t{p}, dst, remaining, need);
  } else {
    const float phase = resampler_.phase;  // every channel starts from the same phase
    for (unsigned ch = 0; ch < c; ++ch) {
      resampler_.phase = phase;
      if (int16) resampler_.int16Planar(static_cast<const std::int16_t*>(inputs[ch]) + p, dst[ch], ch, remaining, need);
      else resampler_.floatPlanar(static_cast<const float*>(inputs[ch]) + p, dst[ch], ch, remaining, need);
    }
  }
  // A call that wants nothing leaves the phase alone.
  if (resampler_.produced > 0 || resampler_.consumed > 0) resampler_.phase = resampler_.runningPhase;
  written = resampler_.produced;
  consumed = resampler_.consumed;
}

bool SeparatorCore::runChunk(unsigned& produced) {
  const ModelInfo& in = info();
  const bool cpu = model_->cpuBackend;
  // A retried chunk reuses the input tensor of its failed run: the frame transform keeps a
  // history of earlier chunks, and running it twice on one chunk would shift that history.
  const bool silent = retryTransformed_ ? retrySilent_
                                        : stft_->forward(chunk_->input(), inTensor_.data(), !cpu, in.complexdim);
  retryTransformed_ = false;

  // Ping-pong memory state: read the slot the last successful run wrote, write the other. The
  // index moves only when the run succeeds, so a retried chunk starts from the same good state
  // and never overwrites it.
  const std::size_t slot = in.memoryStateSize;
  const unsigned next = 1 - pingPong_;
  const void* memoryIn = slot ? memory_.data() + pingPong_ * slot : nullptr;
  void* memoryOut = slot ? memory_.data() + next * slot : nullptr;
  const char* status;
  if (in.fp16) {
    floatToHalf(inTensor_.data(), halfIn_.data(), inCount_);
    {
      std::lock_guard<std::mutex> lock(model_->mutex);
      status = model_->backend->run(halfIn_.data(), halfOut_.data(), memoryIn, memoryOut);
    }
    if (!status) halfToFloat(halfOut_.data(), outTensor_.data(), outCount_);
  } else {
    std::lock_guard<std::mutex> lock(model_->mutex);
    status = model_->backend->run(inTensor_.data(), outTensor_.data(), memoryIn, memoryOut);
  }
  if (status) {
    // The chunk stays complete in the chunk buffer and is retried; the backend only read the
    // input tensor, which keeps the chunk's transform for the retry.
    retryTransformed_ = true;
    retrySilent_ = silent;
    return false;
  }
  pingPong_ = next;

  stemsBuffer_.zero();
  const bool mixture = options_.residual || (cpu && in.stemCount >= 2);
  istft_->inverse(outTensor_.data(), mixture ? chunk_->input() : nullptr, options_.residualSelector,
                  stemsBuffer_.data(), !cpu, in.complexdim, inTensor_.data());
  if (silent) stemsBuffer_.zero();

  const unsigned c = in.numChannels, n = in.chunkSize;
  unsigned released = 0;
  for (unsigned s = 0; s < stems_; ++s) {
    float* x = stemsBuffer_.data() + std::size_t{s} * c * n;
    released = chunk_->emit(x, s);
    writeStem(s, x, released, produced);
  }
  produced += released;
  chunk_->advance();
  return true;
}

void SeparatorCore::writeStem(unsigned stem, const float* x, unsigned frames, unsigned at) {
  const unsigned c = info().numChannels, n = info().chunkSize;
  if (options_.interleavedOutput) {
    if (options_.int16Output) {
      auto* dst = static_cast<std::int16_t*>(pointers_[stem]) + 2 * std::size_t{at};
      for (unsigned i = 0; i < frames; ++i) {
        dst[2 * i] = toInt16(x[i]);
        dst[2 * i + 1] = toInt16(x[n + i]);
      }
    } else {
      float* dst = static_cast<float*>(pointers_[stem]) + 2 * std::size_t{at};
      for (unsigned i = 0; i < frames; ++i) {
        dst[2 * i] = x[i];
        dst[2 * i + 1] = x[n + i];
      }
    }
    return;
  }
  for (unsigned ch = 0; ch < c; ++ch) {
    const float* src = x + std::size_t{ch} * n;
    if (options_.int16Output) {
      auto* dst = static_cast<std::int16_t*>(pointers_[stem * c + ch]) + at;
      for (unsigned i = 0; i < frames; ++i) dst[i] = toInt16(src[i]);
    } else {
      std::memcpy(static_cast<float*>(pointers_[stem * c + ch]) + at, src, sizeof(float) * frames);
    }
  }
}

unsigned SeparatorCore::flush() {
  const unsigned n = info().chunkSize;
  const bool frameModel = info().stftFrames() == 1;
  if (!flushing_) {
    // A frame model drains four whole chunks; a block model releases at most a pending chunk's
    // hop and the final chunk. Room for all of it is made before anything is written, so that a
    // resumed flush finds the frames of its first attempt where they were.
    const bool pending = chunk_->needed == 0;
    if (!ensureCapacity(std::uint64_t{n} * (frameModel ? 4 : (pending ? 2 : 1)))) return kProcessError;
    flushing_ = true;
    flushProduced_ = 0;
    drainPasses_ = frameModel ? 4 : 0;
    drainBase_ = frameModel ? chunk_->needed : 0;
  }
  // Every run that fails stops the flush with its chunk complete and pending; the next flush
  // retries that run and goes on from there.
  unsigned produced = flushProduced_;
  const auto failed = [&] {
    flushProduced_ = produced;
    return kProcessError;
  };
  while (drainPasses_ > 0) {
    chunk_->padForDrain();  // a chunk left by a failed pass is already complete: nothing to pad
    if (!runChunk(produced)) return failed();
    --drainPasses_;
  }
  if (!frameModel && chunk_->needed == 0 && !chunk_->final) {
    // Run the pending chunk as an ordinary one, so its held-back overlap reaches the final
    // chunk below instead of being lost with it.
    if (!runChunk(produced)) return failed();
  }
  if (!(chunk_->needed == 0 && chunk_->final)) chunk_->padFinal();
  if (!runChunk(produced)) return failed();
  flushing_ = false;
  // A frame model's last drained chunk ends with the zero padding of the partial chunk.
  return produced > drainBase_ ? produced - drainBase_ : 0;
}

}  // namespace sv
