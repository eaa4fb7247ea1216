// CoreAudioRouteMonitor: listens to the Core Audio properties whose change disturbs a running
// route and reports each change as a MacSystemAudioRouteChange (object = the object listened to,
// no reason).
//
//   object          property                               scope    kind
//   system (1)      default output device ('dOut')         global   defaultOutput
//   output device   alive ('livn')                         global   deviceAlive
//   output device   nominal sample rate ('nsrt')           global   nominalSampleRate
//   output device   buffer frame size ('fsiz')             global   bufferFrameSize
//   output device   stream configuration ('slay')          output   streamConfiguration
// Listeners are added in this order, each only where the object has the property (so four or
// five), all on the main element. If one cannot be added, those added so far are removed and
// start() throws LiveError::coreAudio("Monitor CoreAudio property " + the selector in decimal,
// status).
//
// Threads: start() and stop() come from the owner's executor. The handler is called on the
// monitor's serial queue "com.marlo.live.core-audio-events" (user-initiated), once per
// notification; it must only post, since stop() waits for a call in flight.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "Audio/MacSystemAudioRouteChangeSlot.h"
#include "coreaudio/types.h"
#include "dispatch/serial_queue.h"
#include "dispatch/time_source.h"

namespace marlo {

class CoreAudioRouteMonitor {
 public:
  static constexpr const char* kQueueLabel = "com.marlo.live.core-audio-events";

  // The queue runs on `time`, which must outlive the monitor.
  explicit CoreAudioRouteMonitor(dispatch::TimeSource& time = dispatch::systemTime());
  // stop().
  ~CoreAudioRouteMonitor();
  CoreAudioRouteMonitor(const CoreAudioRouteMonitor&) = delete;
  CoreAudioRouteMonitor& operator=(const CoreAudioRouteMonitor&) = delete;

  // Removes earlier listeners, then adds the table's for the system object and `deviceID`.
  void start(ca::AudioObjectID deviceID, MacSystemAudioRouteChangeHandler handler);
  // Removes every listener, each with the very block that was added (statuses ignored); returns
  // after a call in flight has returned.
  void stop();

  std::size_t listenerCount() const { return registrations_.size(); }

 private:
  struct Registration {
    ca::AudioObjectID objectID = 0;
    ca::AudioObjectPropertyAddress address;
    ca::AudioObjectPropertyListenerBlock block;
  };

  void registerListener(ca::AudioObjectID objectID, ca::AudioObjectPropertySelector selector,
                        ca::AudioObjectPropertyScope scope, MacSystemAudioRouteChangeKind kind,
                        const std::shared_ptr<const MacSystemAudioRouteChangeHandler>& handler);

  std::vector<Registration> registrations_;
  // Last, so that it is joined first, after every listener was removed.
  dispatch::SerialQueue queue_;
};

}  // namespace marlo
