/*
 * Registers one listener block for each watched property the system object or the output device
 * has, and turns its notifications into route changes for a single shared handler. start() walks
 * the table, and registerListener() records each success in registrations_, the list that stop()
 * later removes from. A failure part way undoes the whole start before the exception leaves.
 */
#include "Audio/CoreAudioRouteMonitor.h"

#include <utility>

#include "Audio/CoreAudioProperty.h"
#include "Models/LiveError.h"
#include "coreaudio/hardware.h"

namespace marlo {

namespace {

// One row of the listener table; `onSystemObject` selects the system object, otherwise the row
// applies to the device given to start().
struct Watched {
  bool onSystemObject;
  ca::AudioObjectPropertySelector selector;
  ca::AudioObjectPropertyScope scope;
  MacSystemAudioRouteChangeKind kind;
};

constexpr Watched kWatched[] = {
    {true, ca::kAudioHardwarePropertyDefaultOutputDevice, ca::kAudioObjectPropertyScopeGlobal,
     MacSystemAudioRouteChangeKind::defaultOutput},
    {false, ca::kAudioDevicePropertyDeviceIsAlive, ca::kAudioObjectPropertyScopeGlobal,
     MacSystemAudioRouteChangeKind::deviceAlive},
    {false, ca::kAudioDevicePropertyNominalSampleRate, ca::kAudioObjectPropertyScopeGlobal,
     MacSystemAudioRouteChangeKind::nominalSampleRate},
    {false, ca::kAudioDevicePropertyBufferFrameSize, ca::kAudioObjectPropertyScopeGlobal,
     MacSystemAudioRouteChangeKind::bufferFrameSize},
    {false, ca::kAudioDevicePropertyStreamConfiguration, ca::kAudioObjectPropertyScopeOutput,
     MacSystemAudioRouteChangeKind::streamConfiguration},
};

}  // namespace

CoreAudioRouteMonitor::CoreAudioRouteMonitor(dispatch::TimeSource& time)
    : queue_(kQueueLabel, dispatch::Priority::userInitiated, time) {}

// The body runs before the members are destroyed, so the listeners are removed while the queue
// they were added with still exists.
CoreAudioRouteMonitor::~CoreAudioRouteMonitor() { stop(); }

void CoreAudioRouteMonitor::start(ca::AudioObjectID deviceID, MacSystemAudioRouteChangeHandler handler) {
  stop();
  // One handler serves all the blocks, and each block shares its ownership, so it lives as long as
  // the last block that may call it.
  const auto shared = std::make_shared<const MacSystemAudioRouteChangeHandler>(std::move(handler));
  for (const Watched& w : kWatched) {
    const ca::AudioObjectID object = w.onSystemObject ? ca::kAudioObjectSystemObject : deviceID;
    const ca::AudioObjectPropertyAddress address = coreaudio::mainAddress(w.selector, w.scope);
    // A missing property is skipped and is no error: a device without a buffer frame size simply
    // ends up with four listeners.
    if (!ca::AudioObjectHasProperty(object, &address)) continue;
    registerListener(object, w.selector, w.scope, w.kind, shared);
  }
}

void CoreAudioRouteMonitor::registerListener(ca::AudioObjectID objectID, ca::AudioObjectPropertySelector selector,
                                             ca::AudioObjectPropertyScope scope, MacSystemAudioRouteChangeKind kind,
                                             const std::shared_ptr<const MacSystemAudioRouteChangeHandler>& handler) {
  const ca::AudioObjectPropertyAddress address = coreaudio::mainAddress(selector, scope);
  // The block captures no pointer to the monitor. Kind and object are fixed here and the notified
  // addresses ignored, so one notification gives one report however many addresses it names.
  ca::AudioObjectPropertyListenerBlock block =
      ca::makePropertyListenerBlock([handler, kind, objectID](std::uint32_t, const ca::AudioObjectPropertyAddress*) {
        if (*handler) (*handler)(MacSystemAudioRouteChange{kind, objectID, std::nullopt});
      });
  const ca::OSStatus status = ca::AudioObjectAddPropertyListenerBlock(objectID, &address, &queue_, block);
  if (status != ca::kAudioHardwareNoError) {
    // The failed listener is not in registrations_ yet, so this removes exactly the earlier ones:
    // if the third add fails, two are removed and the count is back to 0.
    stop();
    throw LiveError::coreAudio("Monitor CoreAudio property " + coreaudio::selectorText(selector), status);
  }
  registrations_.push_back(Registration{objectID, address, std::move(block)});
}

void CoreAudioRouteMonitor::stop() {
  // The list is emptied first, so a second stop() finds nothing to remove.
  std::vector<Registration> registrations = std::exchange(registrations_, {});
  for (const Registration& r : registrations)
    (void)ca::AudioObjectRemovePropertyListenerBlock(r.objectID, &r.address, &queue_, r.block);
}

}  // namespace marlo
