// One cycle of an aggregate device: a buffer of tapped frames from its ring, laid out and shaped
// as configured, to each started IO procedure, stamped with the output time of its first frame.
// A ring with less than a buffer is an underrun; the missing frames are silence.
#include <algorithm>

#include "server_impl.h"

namespace simaudio {

using namespace ca;
using namespace detail;

// Works in buffers that belong to the device, so nothing is copied per procedure: one buffer list
// is built over them and every started procedure gets that same list in turn.
void Server::Impl::aggregateCycle(AggregateDevice& d, std::uint64_t deadlineNs) {
  const std::uint32_t n = std::min(d.io.bufferFrames, Server::kMaxIOFrames);
  std::uint64_t firstHost = 0;
  const std::size_t got = d.ring.read(d.stereo.data(), n, &firstHost);
  if (got < n) {
    // Samples are interleaved in pairs, hence the factor 2: with n = 512 and got = 200, samples
    // 400 to 1023 are zeroed.
    std::fill(d.stereo.begin() + static_cast<std::ptrdiff_t>(2 * got), d.stereo.begin() + 2 * n, 0.0f);
    d.underruns.fetch_add(1, std::memory_order_relaxed);
  }
  // With no frame read there is no time to take from the ring, so the last one is carried on by a
  // buffer: 480 frames at 48000 Hz add 10 ms. Before any cycle has left a time, the deadline less
  // the delay is used, and the min keeps that unsigned subtraction from wrapping below 0.
  if (got == 0)
    firstHost = d.lastFirstHostNs ? d.lastFirstHostNs + framesToNs(n, d.rate) : deadlineNs - std::min(deadlineNs, d.delayNs);
  // Stored for an estimated time too, so several empty cycles in a row still move forward.
  d.lastFirstHostNs = firstHost;

  AudioBufferList in{};
  const auto planeBytes = static_cast<std::uint32_t>(n * sizeof(float));
  switch (d.io.layout) {
    case InputLayout::interleavedStereo:
      in.mNumberBuffers = 1;
      in.mBuffers[0] = AudioBuffer{2, 2 * planeBytes, d.stereo.data()};
      break;
    case InputLayout::planarStereo:
    case InputLayout::planarNullSecond:
      for (std::uint32_t i = 0; i < n; ++i) {
        d.plane0[i] = d.stereo[2 * i];
        d.plane1[i] = d.stereo[2 * i + 1];
      }
      in.mNumberBuffers = 2;
      in.mBuffers[0] = AudioBuffer{1, planeBytes, d.plane0.data()};
      // The null variant keeps the channel count and byte size; only the pointer is missing.
      in.mBuffers[1] = AudioBuffer{1, planeBytes, d.io.layout == InputLayout::planarNullSecond ? nullptr : d.plane1.data()};
      break;
    case InputLayout::mono:
      for (std::uint32_t i = 0; i < n; ++i) d.plane0[i] = 0.5f * (d.stereo[2 * i] + d.stereo[2 * i + 1]);
      in.mNumberBuffers = 1;
      in.mBuffers[0] = AudioBuffer{1, planeBytes, d.plane0.data()};
      break;
  }
  InputShape shape = d.io.shape;
  // Overrides the configured shape; buffers keep their sizes but carry no data.
  if (permission.load(std::memory_order_relaxed) == TapPermission::silent) shape = InputShape::nullData;
  switch (shape) {
    case InputShape::normal: break;
    case InputShape::nullData:
      for (std::uint32_t b = 0; b < in.mNumberBuffers; ++b) in.mBuffers[b].mData = nullptr;
      break;
    case InputShape::zeroBytes:
      for (std::uint32_t b = 0; b < in.mNumberBuffers; ++b) in.mBuffers[b].mDataByteSize = 0;
      break;
    case InputShape::subFrame:
      // Two bytes per channel is half a float: 4 bytes for interleaved stereo, where one frame
      // takes 8.
      in.mBuffers[0].mDataByteSize = 2 * std::max<std::uint32_t>(in.mBuffers[0].mNumberChannels, 1);
      break;
    case InputShape::absurdChannels:
      in.mBuffers[0].mNumberChannels = 1u << 30;
      break;
  }

  const std::uint64_t frame = d.frameCounter.load(std::memory_order_relaxed);
  AudioTimeStamp now;
  now.mSampleTime = static_cast<double>(frame);
  now.mHostTime = ticks(deadlineNs);
  now.mRateScalar = 1.0;
  now.mFlags = kAudioTimeStampSampleTimeValid | kAudioTimeStampHostTimeValid | kAudioTimeStampRateScalarValid;
  AudioTimeStamp inTime = now;
  // Time and flag go together: without a valid host time the field is 0 and only the sample time
  // is flagged.
  inTime.mHostTime = d.io.hostTimeValid ? ticks(firstHost) : 0;
  inTime.mFlags = kAudioTimeStampSampleTimeValid | (d.io.hostTimeValid ? kAudioTimeStampHostTimeValid : 0);
  AudioBufferList noOutput{};

  d.beginCycle();
  for (ProcSlot& slot : d.procs) {
    // Read just before each call, so a slot that leaves the started state earlier in this cycle is
    // skipped.
    if (slot.state.load(std::memory_order_seq_cst) != kProcStarted) continue;
    slot.fn(d.id, &now, &in, &inTime, &noOutput, &now, slot.client);
  }
  d.endCycle();
  // Advances by the full buffer even after an underrun, since the silence counts as frames
  // delivered.
  d.frameCounter.store(frame + n, std::memory_order_relaxed);
}

}  // namespace simaudio
