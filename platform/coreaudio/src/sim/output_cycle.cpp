// One cycle of an output device (see server_impl.h for the timeline):
//   1. the clients' IO procedures render frames [k, k + n), stamped with their output time O(k);
//   2. on the default output device, every source process renders the same frames;
//   3. each running aggregate gets the mix of what its taps hear, converted to its rate if needed;
//   4. what no muted tap silences is mixed and written to the device's sink.
#include <algorithm>

#include "server_impl.h"

namespace simaudio {

using namespace ca;
using namespace detail;

namespace {

void addStereo(float* out, std::uint32_t c, const float* stereo, std::uint32_t n) {
  for (std::uint32_t i = 0; i < n; ++i) {
    if (c == 1) {
      out[i] += 0.5f * (stereo[2 * i] + stereo[2 * i + 1]);
    } else {
      out[i * c] += stereo[2 * i];
      out[i * c + 1] += stereo[2 * i + 1];
    }
  }
}

void countDrop(AggregateDevice& a, std::size_t frames) {
  if (frames == 0) return;
  a.overruns.fetch_add(1, std::memory_order_relaxed);
  a.droppedFrames.fetch_add(frames, std::memory_order_relaxed);
}

// Hands `n` tapped stereo frames at `rate`, stamped `hostNs`, to the aggregate's ring. Frames the
// ring has no room for, or that cannot be brought to the aggregate's rate, are dropped and
// counted. State lock held.
void feedAggregate(AggregateDevice& a, const float* stereo, const std::uint64_t* hostNs, std::uint32_t n, double rate) {
  if (rate == a.rate) {
    countDrop(a, n - a.ring.write(stereo, hostNs, n));
    return;
  }
  if (!a.converter || a.converter->inRate() != rate) {
    countDrop(a, n);  // no drift compensation: the aggregate cannot follow the tap's new rate
    return;
  }
  if (!a.converterStarted) {
    a.converterStarted = true;
    a.convertAnchorNs = hostNs[0];
    a.convertedFrames = 0;
  }
  std::size_t offered = 0;
  while (offered < n) {
    std::size_t consumed = 0;
    const std::size_t made = a.converter->process(stereo + 2 * offered, n - offered, &consumed, a.converted.data(),
                                                  AggregateDevice::kConvertFrames);
    for (std::size_t j = 0; j < made; ++j) a.convertedHostNs[j] = a.convertAnchorNs + framesToNs(a.convertedFrames + j, a.rate);
    a.convertedFrames += made;
    countDrop(a, made - a.ring.write(a.converted.data(), a.convertedHostNs.data(), made));
    if (consumed == 0 && made == 0) {  // the converter failed: the rest is lost
      countDrop(a, n - offered);
      return;
    }
    offered += consumed;
  }
}

}  // namespace

void Server::Impl::outputCycle(OutputDevice& d, std::uint64_t deadlineNs, bool late) {
  const std::uint32_t n = std::min(d.bufferFrames, Server::kMaxIOFrames);
  const std::uint32_t c = d.channels;
  const std::size_t samples = static_cast<std::size_t>(n) * c;

  const std::uint64_t frame = d.frameCounter.load(std::memory_order_relaxed);
  const std::uint64_t outputNs = deadlineNs + framesToNs(std::uint64_t{n} + d.safetyOffsetFrames, d.rate);
  constexpr std::uint32_t kAllValid = kAudioTimeStampSampleTimeValid | kAudioTimeStampHostTimeValid | kAudioTimeStampRateScalarValid;
  AudioTimeStamp outTime;
  outTime.mSampleTime = static_cast<double>(frame);
  outTime.mHostTime = ticks(outputNs);
  outTime.mRateScalar = 1.0;
  outTime.mFlags = kAllValid;
  AudioTimeStamp now = outTime;  // the frame leaving the device as the cycle runs
  now.mSampleTime = static_cast<double>(frame) - static_cast<double>(n) - static_cast<double>(d.safetyOffsetFrames);
  now.mHostTime = ticks(deadlineNs);
  const AudioBufferList noInput{};

  std::fill_n(d.clientMix.data(), samples, 0.0f);
  d.beginCycle();
  for (ProcSlot& slot : d.procs) {
    if (slot.state.load(std::memory_order_seq_cst) != kProcStarted) continue;
    std::fill_n(d.procOut.data(), samples, 0.0f);
    AudioBufferList out{};
    if (c > 0) {
      out.mNumberBuffers = 1;
      out.mBuffers[0] = AudioBuffer{c, static_cast<std::uint32_t>(samples * sizeof(float)), d.procOut.data()};
    }
    slot.fn(d.id, &now, &noInput, &now, &out, &outTime, slot.client);
    for (std::size_t i = 0; i < samples; ++i) d.clientMix[i] += d.procOut[i];
  }
  d.endCycle();

  // The client's output as stereo, for the taps, with each frame's output time.
  for (std::uint32_t i = 0; i < n; ++i) {
    const float l = c > 0 ? d.clientMix[i * c] : 0.0f;
    const float r = c > 1 ? d.clientMix[i * c + 1] : l;
    d.clientStereo[2 * i] = l;
    d.clientStereo[2 * i + 1] = r;
    d.frameHostNs[i] = outputNs + framesToNs(i, d.rate);
  }

  std::lock_guard lock(state);
  const bool isDefault = defaultOutput == d.id;
  if (isDefault)
    for (auto& [pid, p] : processes)
      if (p.player) p.player->render(d.rate, p.scratch.data(), n);

  const AudioObjectID client = clientObjectLocked();
  if (isDefault) {
    for (const auto& [aggID, agg] : aggregates) {
      if (!agg->consuming.load(std::memory_order_relaxed) || agg->tapUIDs.empty()) continue;
      std::fill_n(d.aggregateMix.data(), 2 * n, 0.0f);
      for (const std::string& uid : agg->tapUIDs)
        for (const auto& [tapID, tap] : taps) {
          if (tap->uid != uid) continue;
          // What the tap hears: the sources and the client it does not exclude.
          std::fill_n(d.tapMix.data(), 2 * n, 0.0f);
          for (auto& [pid, p] : processes)
            if (p.player && tap->hears(p.object))
              for (std::uint32_t i = 0; i < 2 * n; ++i) d.tapMix[i] += p.scratch[i];
          if (!client || tap->hears(client))
            for (std::uint32_t i = 0; i < 2 * n; ++i) d.tapMix[i] += d.clientStereo[i];
          if (tap->description.isMono)
            for (std::uint32_t i = 0; i < n; ++i) d.tapMix[2 * i] = d.tapMix[2 * i + 1] = 0.5f * (d.tapMix[2 * i] + d.tapMix[2 * i + 1]);
          for (std::uint32_t i = 0; i < 2 * n; ++i) d.aggregateMix[i] += d.tapMix[i];
        }
      feedAggregate(*agg, d.aggregateMix.data(), d.frameHostNs.data(), n, d.rate);
    }
  }

  std::fill_n(d.deviceMix.data(), samples, 0.0f);
  if (c > 0) {
    if (isDefault)
      for (auto& [pid, p] : processes)
        if (p.player && !silencedLocked(p.object)) addStereo(d.deviceMix.data(), c, p.scratch.data(), n);
    if (!client || !silencedLocked(client))
      for (std::size_t i = 0; i < samples; ++i) d.deviceMix[i] += d.clientMix[i];
  }
  // A late cycle missed its output time: the listener heard nothing of it.
  d.sink.write(late ? nullptr : d.deviceMix.data(), n, c, frame, outputNs, d.latencyFrames);
  d.frameCounter.store(frame + n, std::memory_order_relaxed);
}

}  // namespace simaudio
