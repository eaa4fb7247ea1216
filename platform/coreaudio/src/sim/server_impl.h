// The simulated server's state, shared by its source files:
//   server.cpp          creation, the driver's device calls, sources, sinks, observation, time
//   calls.cpp           the call log, injected faults and property overrides
//   objects.cpp         taps, aggregate devices and IO procedures (the HAL calls that make them)
//   listeners.cpp       property listeners and change notifications
//   io_threads.cpp      IO threads: start, stop, pacing and the device timeline
//   output_cycle.cpp    one cycle of an output device: clients, sources, taps, sink
//   aggregate_cycle.cpp one cycle of an aggregate device: tapped frames to its procedures
//   properties.cpp      the property table behind AudioObjectGetPropertyData and HasProperty
//
// Locks. Order: control before state. `control` serializes IO thread starts and stops and the
// driver calls (it is held while joining an IO thread, which never takes it). `state` guards the
// object tables, sources, taps, sinks, converters, faults and the log; IO threads take it after
// their clients' procedures have returned, never around them.
//
// The device timeline. For an output device of rate r, buffer n, safety offset S and latency L:
// frame k is output (leaves the device) at O(k) = O(0) + k ÷ r; the cycle for frames [k, k + n)
// runs at D(k) = O(k) − (n + S) ÷ r, and its time stamps carry sample time k and host time O(k);
// the listener hears frame k at O(k) + L ÷ r. The first cycle runs when the device starts.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../listener_registry.h"
#include "devices.h"
#include "dispatch/serial_queue.h"
#include "dispatch/virtual_time_driver.h"
#include "pacer.h"
#include "simaudio/server.h"

namespace simaudio {

namespace detail {

inline constexpr std::uint64_t kNanosPerSecond = 1'000'000'000;

inline std::uint64_t framesToNs(std::uint64_t frames, double rate) {
  return static_cast<std::uint64_t>(std::llround(static_cast<double>(frames) * 1e9 / rate));
}


struct FaultRule {
  Call call;
  OSStatus status;
  std::uint32_t selector;
  AudioObjectID object;
  bool once;
};

}  // namespace detail

struct Server::Impl {
  Config config;
  // Manual mode: the driver that moves time (the configured one, or one of our own).
  std::unique_ptr<dispatch::VirtualTimeDriver> ownDriver;
  dispatch::VirtualTimeDriver* driver = nullptr;
  dispatch::TimeSource* time = nullptr;
  std::shared_ptr<dispatch::ManualClock> manualClock;
  std::shared_ptr<const dispatch::Clock> clock;
  std::unique_ptr<detail::Pacer> pacer;

  std::mutex control;
  mutable std::mutex state;

  AudioObjectID nextObject = 2;
  std::uintptr_t nextProcID = 1;
  std::map<AudioObjectID, std::shared_ptr<detail::OutputDevice>> outputs;
  std::map<AudioObjectID, std::shared_ptr<detail::AggregateDevice>> aggregates;
  std::map<AudioObjectID, std::shared_ptr<detail::Tap>> taps;
  std::map<std::int32_t, detail::Process> processes;
  bool clientVisible = true;
  AudioObjectID defaultOutput = 0;

  std::unique_ptr<dispatch::SerialQueue> notifyQueue;
  std::optional<ca::detail::ListenerRegistry> listeners;  // made with notifyQueue, its fallback

  std::atomic<TapPermission> permission{TapPermission::granted};
  OSStatus refusal = ca::kAudioDevicePermissionsError;
  AggregateIOConfig aggregateConfig;
  std::vector<detail::FaultRule> faults;
  std::vector<CallRecord> log;
  std::map<std::pair<AudioObjectID, std::uint32_t>, std::optional<std::string>> stringOverrides;
  std::map<std::pair<AudioObjectID, std::uint32_t>, double> floatOverrides;
  std::map<std::pair<AudioObjectID, std::uint32_t>, std::uint32_t> uint32Overrides;
  std::optional<ca::AudioStreamBasicDescription> tapFormatOverride;

  explicit Impl(Config c);
  ~Impl();

  std::uint64_t nowNs() const { return clock->hostNowNs(); }
  std::uint64_t ticks(std::uint64_t ns) const;

  // --- calls.cpp: faults and the log ---
  std::optional<OSStatus> takeFaultLocked(Call call, std::uint32_t selector, AudioObjectID object);
  OSStatus logLocked(Call call, AudioObjectID object, std::uint32_t selector, OSStatus status);
  OSStatus record(Call call, AudioObjectID object, std::uint32_t selector, OSStatus status);
  // Checks for an injected fault and logs it; nullopt when the call should go ahead.
  std::optional<OSStatus> fault(Call call, AudioObjectID object, std::uint32_t selector = 0);

  // --- objects.cpp: lookups (state lock held) ---
  detail::Device* deviceLocked(AudioObjectID id);
  std::shared_ptr<detail::Device> deviceShared(AudioObjectID id);
  bool objectExistsLocked(AudioObjectID id) const;
  detail::ProcSlot* slotLocked(detail::Device& d, ca::AudioDeviceIOProcID id);
  double tapRateLocked() const;
  bool tapMutedLocked(const detail::Tap& tap) const;
  bool silencedLocked(AudioObjectID process) const;
  AudioObjectID clientObjectLocked() const;
  AudioObjectID pickDefaultLocked(AudioObjectID except) const;
  // Gives every consuming aggregate the converter its taps' current rate needs (or none).
  void syncConvertersLocked();

  // --- listeners.cpp ---
  void notify(AudioObjectID object, ca::AudioObjectPropertySelector selector, ca::AudioObjectPropertyScope scope);

  // --- io_threads.cpp (control lock held) ---
  void startIO(const std::shared_ptr<detail::Device>& d, std::uint64_t firstDeadlineNs);
  void stopIO(detail::Device& d);
  std::uint64_t resumeDeadline(const detail::Device& d) const { return std::max(d.nextDeadlineNs, nowNs()); }
  void runOutput(detail::OutputDevice& d);
  void runAggregate(detail::AggregateDevice& d);
  // Stops the device's IO, applies `change` under the state lock, and restarts the IO when the
  // device is still alive. Returns false when the device is unknown.
  template <class F>
  bool reconfigure(AudioObjectID id, F change);

  // --- output_cycle.cpp, aggregate_cycle.cpp (IO thread) ---
  // `late`: the cycle was held past its deadline (stallIO); the listener hears silence for it.
  void outputCycle(detail::OutputDevice& d, std::uint64_t deadlineNs, bool late);
  void aggregateCycle(detail::AggregateDevice& d, std::uint64_t deadlineNs);
};

template <class F>
bool Server::Impl::reconfigure(AudioObjectID id, F change) {
  std::lock_guard c(control);
  std::shared_ptr<detail::OutputDevice> d;
  {
    std::lock_guard lock(state);
    auto it = outputs.find(id);
    if (it == outputs.end()) return false;
    d = it->second;
  }
  stopIO(*d);
  bool alive;
  {
    std::lock_guard lock(state);
    change(*d);
    alive = d->alive && outputs.count(id);
    syncConvertersLocked();
  }
  if (alive) startIO(d, resumeDeadline(*d));
  return true;
}

}  // namespace simaudio
