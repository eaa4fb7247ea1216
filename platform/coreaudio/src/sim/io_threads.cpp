// IO threads: starting and stopping them, the device timeline they follow, and the HAL calls that
// start and stop IO procedures.
#include <cmath>

#include "server_impl.h"

namespace simaudio {

using namespace ca;
using namespace detail;

void Server::Impl::startIO(const std::shared_ptr<Device>& d, std::uint64_t firstDeadlineNs) {
  if (d->running) return;
  d->stopFlag.store(false, std::memory_order_relaxed);
  d->nextDeadlineNs = firstDeadlineNs;
  d->running = true;
  // Attached before the thread exists, so an advance() that starts meanwhile waits for it.
  const bool aggregate = std::dynamic_pointer_cast<AggregateDevice>(d) != nullptr;
  pacer->attach(d.get(), aggregate ? 1 : 0, d->uid, &d->holdUntilNs);
  if (auto out = std::dynamic_pointer_cast<OutputDevice>(d)) {
    d->thread = std::thread([this, out] { runOutput(*out); });
  } else if (auto agg = std::dynamic_pointer_cast<AggregateDevice>(d)) {
    {
      std::lock_guard lock(state);
      agg->ring.reset();
      agg->consuming.store(true, std::memory_order_relaxed);
      syncConvertersLocked();
      if (agg->converter) agg->converter->reset();
      agg->converterStarted = false;
    }
    d->thread = std::thread([this, agg] { runAggregate(*agg); });
  }
}

void Server::Impl::stopIO(Device& d) {
  if (!d.running) return;
  d.stopFlag.store(true, std::memory_order_release);
  pacer->wake();
  if (d.thread.joinable()) d.thread.join();
  d.running = false;
  if (auto* agg = dynamic_cast<AggregateDevice*>(&d)) {
    std::lock_guard lock(state);
    agg->consuming.store(false, std::memory_order_relaxed);
  }
}

void Server::Impl::runOutput(OutputDevice& d) {
  d.ioThread.store(std::this_thread::get_id(), std::memory_order_release);
  // The parameters change only while this thread is stopped (see the driver calls), so the
  // thread reads them without a lock; the thread's start orders the writes before.
  const std::uint64_t base = d.nextDeadlineNs;
  std::uint64_t cycle = 0;
  std::uint64_t deadline = base;
  const bool usable = std::isfinite(d.rate) && d.rate > 0 && d.bufferFrames > 0;
  while (usable && pacer->waitTurn(&d, deadline, d.stopFlag)) {
    // A cycle whose deadline fell inside a stall runs late.
    const bool late = d.holdUntilNs.load(std::memory_order_acquire) > deadline;
    outputCycle(d, deadline, late);
    pacer->endTurn(&d);
    ++cycle;
    deadline = base + framesToNs(cycle * d.bufferFrames, d.rate);
    d.nextDeadlineNs = deadline;
  }
  pacer->detach(&d);
  d.ioThread.store(std::thread::id(), std::memory_order_release);
}

void Server::Impl::runAggregate(AggregateDevice& d) {
  d.ioThread.store(std::this_thread::get_id(), std::memory_order_release);
  const std::uint64_t base = d.nextDeadlineNs;
  const std::uint32_t n = d.io.bufferFrames;
  std::uint64_t cycle = 0;
  std::uint64_t deadline = base;
  d.lastFirstHostNs = 0;
  while (pacer->waitTurn(&d, deadline, d.stopFlag)) {
    aggregateCycle(d, deadline);
    pacer->endTurn(&d);
    ++cycle;
    deadline = base + framesToNs(cycle * n, d.rate);
    d.nextDeadlineNs = deadline;
  }
  pacer->detach(&d);
  d.ioThread.store(std::thread::id(), std::memory_order_release);
}

void Server::stallIO(AudioObjectID device, std::chrono::nanoseconds duration) {
  Impl& s = *impl_;
  std::shared_ptr<Device> d;
  {
    std::lock_guard lock(s.state);
    d = s.deviceShared(device);
  }
  if (!d) return;
  const std::uint64_t until = s.nowNs() + static_cast<std::uint64_t>(std::max<std::int64_t>(duration.count(), 0));
  d->holdUntilNs.store(until, std::memory_order_release);
  s.pacer->wake();
}

OSStatus Server::deviceStart(AudioObjectID device, AudioDeviceIOProcID id) {
  Impl& s = *impl_;
  if (auto f = s.fault(Call::deviceStart, device)) return *f;
  std::lock_guard c(s.control);
  std::shared_ptr<Device> d;
  {
    std::lock_guard lock(s.state);
    d = s.deviceShared(device);
    if (!d) return s.logLocked(Call::deviceStart, device, 0, kAudioHardwareBadDeviceError);
    if (id) {
      ProcSlot* slot = s.slotLocked(*d, id);
      if (!slot) return s.logLocked(Call::deviceStart, device, 0, kAudioHardwareIllegalOperationError);
      slot->state.store(kProcStarted, std::memory_order_seq_cst);
    }
  }
  if (auto agg = std::dynamic_pointer_cast<AggregateDevice>(d); agg && id && !agg->running) {
    // The first cycle waits until the tapped frames of a whole buffer have been output: the
    // output cycle that makes them runs up to one output buffer after now and one output buffer
    // plus the safety offset ahead of their output time.
    std::uint64_t tappedNs = 0;
    {
      std::lock_guard lock(s.state);
      if (auto it = s.outputs.find(s.defaultOutput); it != s.outputs.end())
        tappedNs = framesToNs(2 * std::uint64_t{it->second->bufferFrames} + it->second->safetyOffsetFrames, it->second->rate);
    }
    agg->delayNs = framesToNs(agg->io.bufferFrames, agg->rate) + tappedNs;
    s.startIO(agg, s.nowNs() + agg->delayNs);
  }
  return s.record(Call::deviceStart, device, 0, kAudioHardwareNoError);
}

OSStatus Server::deviceStop(AudioObjectID device, AudioDeviceIOProcID id) {
  Impl& s = *impl_;
  if (auto f = s.fault(Call::deviceStop, device)) return *f;
  std::shared_ptr<Device> d;
  bool anyStarted = false;
  {
    std::lock_guard lock(s.state);
    d = s.deviceShared(device);
    if (!d) return s.logLocked(Call::deviceStop, device, 0, kAudioHardwareBadDeviceError);
    if (id) {
      ProcSlot* slot = s.slotLocked(*d, id);
      if (!slot) return s.logLocked(Call::deviceStop, device, 0, kAudioHardwareIllegalOperationError);
      if (slot->state.load(std::memory_order_relaxed) == kProcStarted) slot->state.store(kProcCreated, std::memory_order_seq_cst);
    }
    for (const ProcSlot& slot : d->procs) anyStarted = anyStarted || slot.state.load(std::memory_order_relaxed) == kProcStarted;
  }
  d->waitForCycle();
  // An aggregate without started procedures stops its IO thread (not from that thread itself).
  if (auto agg = std::dynamic_pointer_cast<AggregateDevice>(d); agg && !anyStarted && !agg->onIOThread()) {
    std::lock_guard c(s.control);
    bool still = false;
    {
      std::lock_guard lock(s.state);
      for (const ProcSlot& slot : agg->procs) still = still || slot.state.load(std::memory_order_relaxed) == kProcStarted;
    }
    if (!still) s.stopIO(*agg);
  }
  return s.record(Call::deviceStop, device, 0, kAudioHardwareNoError);
}

}  // namespace simaudio
