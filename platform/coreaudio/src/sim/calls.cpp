// The call log, injected faults and property overrides.
#include "server_impl.h"

namespace simaudio {

using namespace ca;

const char* callName(Call call) {
  switch (call) {
    case Call::getPropertyData: return "AudioObjectGetPropertyData";
    case Call::addPropertyListener: return "AudioObjectAddPropertyListenerBlock";
    case Call::removePropertyListener: return "AudioObjectRemovePropertyListenerBlock";
    case Call::createProcessTap: return "AudioHardwareCreateProcessTap";
    case Call::destroyProcessTap: return "AudioHardwareDestroyProcessTap";
    case Call::createAggregateDevice: return "AudioHardwareCreateAggregateDevice";
    case Call::destroyAggregateDevice: return "AudioHardwareDestroyAggregateDevice";
    case Call::createIOProcID: return "AudioDeviceCreateIOProcID";
    case Call::destroyIOProcID: return "AudioDeviceDestroyIOProcID";
    case Call::deviceStart: return "AudioDeviceStart";
    case Call::deviceStop: return "AudioDeviceStop";
  }
  // Reached only for a value that matches no case above, so the result is never null.
  return "?";
}

// Rules are tried in the order they were added and the first match wins. After failAlways and then
// failNext for the same call and target, the permanent rule answers each time and the later one
// stays queued. Here the selector comes before the object, the reverse of fault() and logLocked().
std::optional<OSStatus> Server::Impl::takeFaultLocked(Call call, std::uint32_t selector, AudioObjectID object) {
  for (auto it = faults.begin(); it != faults.end(); ++it) {
    if (it->call != call) continue;
    // A zero selector or object in a rule matches anything. Calls that create a tap or an
    // aggregate pass object 0, so a rule naming a nonzero object cannot match them.
    if (it->selector && it->selector != selector) continue;
    if (it->object && it->object != object) continue;
    // Copied first because erase() destroys the rule; the loop must also end there, since the
    // iterator is then invalid.
    const OSStatus s = it->status;
    if (it->once) faults.erase(it);
    return s;
  }
  return std::nullopt;
}

OSStatus Server::Impl::logLocked(Call call, AudioObjectID object, std::uint32_t selector, OSStatus status) {
  log.push_back(CallRecord{call, object, selector, status});
  return status;
}

// Takes the state lock itself; code that already holds it uses logLocked().
OSStatus Server::Impl::record(Call call, AudioObjectID object, std::uint32_t selector, OSStatus status) {
  std::lock_guard lock(state);
  return logLocked(call, object, selector, status);
}

// A returned status has already been logged, so the caller returns it without recording the call
// again. The test is for presence, not value: a rule with status 0 also ends the call early,
// reporting success with nothing done.
std::optional<OSStatus> Server::Impl::fault(Call call, AudioObjectID object, std::uint32_t selector) {
  std::lock_guard lock(state);
  if (auto s = takeFaultLocked(call, selector, object)) return logLocked(call, object, selector, *s);
  return std::nullopt;
}

// Both values change under the lock that createProcessTap() holds, so a refusal is reported with
// its matching status.
void Server::setTapPermission(TapPermission permission, OSStatus refusal) {
  std::lock_guard lock(impl_->state);
  impl_->permission.store(permission, std::memory_order_relaxed);
  impl_->refusal = refusal;
}

void Server::setAggregateIOConfig(AggregateIOConfig config) {
  // 0 becomes 1, because a cycle of no frames would never move the deadline on; the upper bound
  // matches the size of the aggregate's IO buffers.
  config.bufferFrames = std::clamp<std::uint32_t>(config.bufferFrames, 1, kMaxIOFrames);
  std::lock_guard lock(impl_->state);
  // Copied into an aggregate when it is created, so existing devices keep their configuration.
  impl_->aggregateConfig = config;
}

void Server::failNext(Call call, OSStatus status, std::uint32_t selector, AudioObjectID object) {
  std::lock_guard lock(impl_->state);
  impl_->faults.push_back(detail::FaultRule{call, status, selector, object, true});
}

void Server::failAlways(Call call, OSStatus status, std::uint32_t selector, AudioObjectID object) {
  std::lock_guard lock(impl_->state);
  impl_->faults.push_back(detail::FaultRule{call, status, selector, object, false});
}

void Server::clearFaults() {
  std::lock_guard lock(impl_->state);
  impl_->faults.clear();
}

void Server::overrideStringProperty(std::uint32_t selector, std::optional<std::string> value, AudioObjectID object) {
  std::lock_guard lock(impl_->state);
  // Setting the same object and selector again replaces the value. An empty optional is stored as
  // an entry too, which differs from having no override.
  impl_->stringOverrides[{object, selector}] = std::move(value);
}

void Server::overrideFloat64Property(std::uint32_t selector, double value, AudioObjectID object) {
  std::lock_guard lock(impl_->state);
  impl_->floatOverrides[{object, selector}] = value;
}

void Server::overrideUInt32Property(std::uint32_t selector, std::uint32_t value, AudioObjectID object) {
  std::lock_guard lock(impl_->state);
  impl_->uint32Overrides[{object, selector}] = value;
}

void Server::overrideTapFormat(const AudioStreamBasicDescription& format) {
  std::lock_guard lock(impl_->state);
  impl_->tapFormatOverride = format;
}

void Server::clearOverrides() {
  std::lock_guard lock(impl_->state);
  impl_->stringOverrides.clear();
  impl_->floatOverrides.clear();
  impl_->uint32Overrides.clear();
  impl_->tapFormatOverride.reset();
}

std::vector<CallRecord> Server::callLog() const {
  std::lock_guard lock(impl_->state);
  return impl_->log;
}

void Server::clearCallLog() {
  std::lock_guard lock(impl_->state);
  impl_->log.clear();
}

}  // namespace simaudio
