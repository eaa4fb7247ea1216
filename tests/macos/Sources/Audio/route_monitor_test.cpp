// The Core Audio property monitor over the simulated server: which listeners it adds, in which
// order, what each reports, and that a failed add or a stop leaves none behind.
#include "Audio/CoreAudioRouteMonitor.h"
#include "capture_fixture.h"

namespace marlo::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::UnorderedElementsAre;
using simaudio::Call;
using Kind = MacSystemAudioRouteChangeKind;

// Injected as the failing status and expected back unchanged in the thrown error.
constexpr ca::OSStatus kWhat = ca::kAudioHardwareUnspecifiedError;

// The listener calls of the log as "add <selector> on <object>" or "remove ...".
std::vector<std::string> listenerCalls(const simaudio::Server& server) {
  std::vector<std::string> out;
  for (const simaudio::CallRecord& r : server.callLog()) {
    if (r.call != Call::addPropertyListener && r.call != Call::removePropertyListener) continue;
    // A selector packs four characters, highest byte first: 1853059700 is 0x6E737274, which reads
    // "nsrt". The trailing 0 ends the string.
    const char c[5] = {char(r.selector >> 24), char(r.selector >> 16), char(r.selector >> 8), char(r.selector), 0};
    // Failed calls stay in the list with a suffix, so a test can see where in the order an add was
    // refused.
    out.push_back(std::string(r.call == Call::addPropertyListener ? "add " : "remove ") + c + " on " +
                  std::to_string(r.object) + (r.status ? " failed" : ""));
  }
  return out;
}

class RouteMonitorTest : public CaptureFixture {
 protected:
  // Held by pointer so that a test can destroy the monitor before the fixture goes away.
  std::unique_ptr<CoreAudioRouteMonitor> monitor = std::make_unique<CoreAudioRouteMonitor>(driver);
};

TEST_F(RouteMonitorTest, ListensToTheSystemAndEveryDevicePropertyItHas) {
  // Both passes use the same monitor, so the second also shows that it can be started again after
  // stop().
  for (const bool hasStreamConfiguration : {true, false}) {
    SCOPED_TRACE(hasStreamConfiguration ? "with 'slay'" : "without 'slay'");
    const ca::AudioObjectID device = server().addOutputDevice({.hasStreamConfiguration = hasStreamConfiguration});
    const std::string on = " on " + std::to_string(device);
    server().clearCallLog();
    ChangeRecorder changes;
    monitor->start(device, changes.handler());

    // The order is part of the expectation: the default output on the system object 1 first, then
    // the device's own properties. 'slay' comes last and only where the device has it, giving five
    // listeners or four.
    std::vector<std::string> expected = {"add dOut on 1", "add livn" + on, "add nsrt" + on, "add fsiz" + on};
    if (hasStreamConfiguration) expected.push_back("add slay" + on);
    EXPECT_THAT(listenerCalls(server()), ElementsAreArray(expected));
    EXPECT_EQ(monitor->listenerCount(), expected.size());
    // The monitor's own count could drop while a registration stays behind, so the server's count
    // is checked as well.
    EXPECT_EQ(server().listenerCount(), expected.size());

    monitor->stop();
    EXPECT_EQ(monitor->listenerCount(), 0u);
    EXPECT_EQ(server().listenerCount(), 0u);
    server().removeDevice(device);
  }
}

TEST_F(RouteMonitorTest, ReportsEachChangeWithItsKindAndObjectOnItsQueue) {
  const ca::AudioObjectID device = server().addOutputDevice();
  const ca::AudioObjectID other = server().addOutputDevice();
  ChangeRecorder changes;
  // Written by the handler on the monitor's queue and read by the test thread, hence the mutex.
  std::thread::id caller;
  std::mutex mutex;
  monitor->start(device, [&](const MacSystemAudioRouteChange& c) {
    {
      std::lock_guard hold(mutex);
      caller = std::this_thread::get_id();
    }
    changes.handler()(c);
  });

  struct Case {
    const char* name;
    std::function<void()> change;
    MacSystemAudioRouteChange expected;
  };
  // The cases run in order against one started monitor, so each builds on the device state left by
  // the one before. The default output is reported on object 1, not on the device that became the
  // default.
  const std::vector<Case> cases = {
      {"rate", [&] { server().setNominalRate(device, 44100); }, {Kind::nominalSampleRate, device, std::nullopt}},
      {"buffer", [&] { server().setBufferFrames(device, 256); }, {Kind::bufferFrameSize, device, std::nullopt}},
      {"streams", [&] { server().setStreamConfiguration(device, 1); }, {Kind::streamConfiguration, device, std::nullopt}},
      {"default", [&] { server().setDefaultOutput(other); }, {Kind::defaultOutput, 1, std::nullopt}},
      {"other device", [&] { server().setNominalRate(other, 96000); }, {}},
      {"alive", [&] { server().setAlive(device, false); }, {Kind::deviceAlive, device, std::nullopt}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = changes.changes().size();
    c.change();
    // Reports arrive on another thread, so the queue has to run before they are counted.
    driver.advance(0ms);
    driver.settle();
    const std::vector<MacSystemAudioRouteChange> seen = changes.changes();
    // An expected object of 0 marks a change that must go unreported, here one on a device the
    // monitor was not started for.
    if (c.expected.objectID == 0) {
      EXPECT_EQ(seen.size(), before);
      continue;
    }
    // Exactly one more report: a duplicate fails here, and so does a missing one, before back()
    // could return an earlier case's change.
    ASSERT_EQ(seen.size(), before + 1);
    EXPECT_EQ(seen.back(), c.expected);
    std::lock_guard hold(mutex);
    EXPECT_NE(caller, std::this_thread::get_id());
  }

  monitor->stop();
  server().setNominalRate(device, 48000);
  driver.advance(0ms);
  // Six cases less the silent one make five; the rate change after stop() must not add a sixth.
  EXPECT_EQ(changes.changes().size(), 5u) << "nothing after stop()";
}

TEST_F(RouteMonitorTest, AFailedAddRemovesWhatWasAddedAndNamesTheSelector) {
  const ca::AudioObjectID device = server().addOutputDevice();
  const std::string on = " on " + std::to_string(device);
  server().clearCallLog();
  // Only the add for the nominal rate fails. It is the third, so two listeners are already in
  // place and have to be undone.
  server().failNext(Call::addPropertyListener, kWhat, ca::kAudioDevicePropertyNominalSampleRate);

  ChangeRecorder changes;
  // The message carries the selector as a decimal number; 1853059700 is the 'nsrt' seen in the
  // call list.
  EXPECT_EQ(errorOf([&] { monitor->start(device, changes.handler()); }),
            LiveError::coreAudio("Monitor CoreAudio property 1853059700", kWhat));
  // The refused add gets no matching remove, and the buffer size, next in order, is never tried.
  EXPECT_THAT(listenerCalls(server()), ElementsAre("add dOut on 1", "add livn" + on, "add nsrt" + on + " failed",
                                                   "remove dOut on 1", "remove livn" + on));
  EXPECT_EQ(monitor->listenerCount(), 0u);
  EXPECT_EQ(server().listenerCount(), 0u);
}

TEST_F(RouteMonitorTest, StartingAgainRemovesTheEarlierListenersFirst) {
  const ca::AudioObjectID first = server().addOutputDevice({.hasStreamConfiguration = false});
  const ca::AudioObjectID second = server().addOutputDevice({.hasStreamConfiguration = false});
  ChangeRecorder changes;
  monitor->start(first, changes.handler());
  // Drops the first start's adds from the log, which leaves four removals and four adds from the
  // restart.
  server().clearCallLog();
  monitor->start(second, changes.handler());

  const std::vector<std::string> calls = listenerCalls(server());
  ASSERT_EQ(calls.size(), 8u);
  const std::string a = " on " + std::to_string(first), b = " on " + std::to_string(second);
  // The removals may come in any order among themselves, but all four must precede the first new
  // add.
  EXPECT_THAT(std::vector(calls.begin(), calls.begin() + 4),
              UnorderedElementsAre("remove dOut on 1", "remove livn" + a, "remove nsrt" + a, "remove fsiz" + a));
  EXPECT_THAT(std::vector(calls.begin() + 4, calls.end()),
              ElementsAre("add dOut on 1", "add livn" + b, "add nsrt" + b, "add fsiz" + b));

  // Both devices change, but only the second may be reported; a listener left on the first would
  // add another entry.
  server().setNominalRate(first, 44100);
  server().setNominalRate(second, 44100);
  driver.advance(0ms);
  driver.settle();
  EXPECT_THAT(changes.changes(), ElementsAre(MacSystemAudioRouteChange{Kind::nominalSampleRate, second, std::nullopt}));

  monitor.reset();  // destruction stops
  EXPECT_EQ(server().listenerCount(), 0u);
}

}  // namespace
}  // namespace marlo::testing
