// The route facade over the simulated server: describing the default output device, routing
// arbitration, monitoring with its handover, forwarding the capture's changes, the readers, and
// a stop that always gives the system's audio back.
#include <cmath>
#include <future>
#include <limits>

#include "Audio/MacSystemAudioRoute.h"
#include "avfaudio/routing_arbiter.h"
#include "capture_fixture.h"

namespace marlo::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::SizeIs;
using simaudio::Call;
using Kind = MacSystemAudioRouteChangeKind;

constexpr ca::OSStatus kRouteFailure = ca::kAudioHardwareUnspecifiedError;

// Takes the highest byte first, so 0x75696420 reads "uid ". The braces build the string from four
// characters, which keeps the trailing blank.
std::string fourcc(std::uint32_t s) { return {char(s >> 24), char(s >> 16), char(s >> 8), char(s)}; }

// Holds the route under test, built on the capture fixture's driver. The member is initialized
// when the test object is constructed, before SetUp runs, and it is destroyed before the fixture's
// own members. It is a unique_ptr so that a test can destroy the route early and check what its
// destructor does.
class SystemAudioRouteTest : public CaptureFixture {
 protected:
  void SetUp() override {
    CaptureFixture::SetUp();
    // The arbiter is one shared object, so without this the counts would include begins and leaves
    // of tests that ran earlier in the process.
    av::AVAudioRoutingArbiter::shared().resetCounts();
  }
  // The property reads of the log, as four-character codes.
  std::vector<std::string> reads() const {
    std::vector<std::string> out;
    for (const simaudio::CallRecord& r : server_->callLog())
      if (r.call == Call::getPropertyData) out.push_back(fourcc(r.selector) + (r.status ? " failed" : ""));
    return out;
  }
  // Begins arbitration and waits for its completion, wherever it runs.
  void beginArbitration() {
    // The completion refers to this local promise, and the wait keeps it alive until set_value has
    // been called. The completion must run exactly once: with none the test hangs, and a second
    // set_value throws.
    std::promise<void> done;
    route->beginRoutingArbitration([&] { done.set_value(); });
    done.get_future().wait();
  }

  std::unique_ptr<MacSystemAudioRoute> route =
      std::make_unique<MacSystemAudioRoute>(LivePitchShiftProviders::active(), driver);
};

TEST_F(SystemAudioRouteTest, DescribesTheDefaultOutputReadingItsPropertiesInOrder) {
  server().addOutputDevice({.uid = "other", .name = "Other"});
  const ca::AudioObjectID device = server().addOutputDevice({.uid = "spk-1", .name = "Speakers", .sampleRate = 44100,
                                                            .bufferFrames = 256, .latencyFrames = 12,
                                                            .safetyOffsetFrames = 24});
  server().setDefaultOutput(device);
  // Cleared after the devices are set up, so the log holds only the reads made by the description
  // itself.
  server().clearCallLog();

  EXPECT_EQ(route->defaultOutputDevice(), (OutputDeviceDescriptor{device, "spk-1", "Speakers", 44100, 256, 12, 24}));
  // The next test relies on this order: its read counts are positions in this list.
  EXPECT_THAT(reads(), ElementsAre("dOut", "livn", "nsrt", "uid ", "lnam", "fsiz", "ltnc", "saft"));
}

TEST_F(SystemAudioRouteTest, ReadFailuresNameWhatFailed) {
  struct Case {
    const char* name;
    std::function<void(simaudio::Server&)> fault;
    LiveError error;
    std::size_t reads;  // how many reads were made, the failed one included
  };
  // The number in an error's text is the property's selector in decimal: 1818850926 is 0x6C69766E,
  // "livn". An unusable value ends the description just like a failed read: the rate is the third
  // read, so NaN and 5e9, which is above 4294967295, both stop at 3. An alive value of 2 is
  // refused like 0.
  const std::vector<Case> cases = {
      {"default unreadable", [](auto& s) { s.failNext(Call::getPropertyData, kRouteFailure, ca::kAudioHardwarePropertyDefaultOutputDevice); },
       LiveError::coreAudio("Read default output device", kRouteFailure), 1},
      {"alive unreadable", [](auto& s) { s.failNext(Call::getPropertyData, kRouteFailure, ca::kAudioDevicePropertyDeviceIsAlive); },
       LiveError::coreAudio("Read CoreAudio integer property 1818850926", kRouteFailure), 2},
      {"not alive", [](auto& s) { s.overrideUInt32Property(ca::kAudioDevicePropertyDeviceIsAlive, 0); },
       LiveError::message("The default output device is not available"), 2},
      {"alive is 2", [](auto& s) { s.overrideUInt32Property(ca::kAudioDevicePropertyDeviceIsAlive, 2); },
       LiveError::message("The default output device is not available"), 2},
      {"no default", [](auto& s) { s.overrideUInt32Property(ca::kAudioHardwarePropertyDefaultOutputDevice, 0); },
       LiveError::message("No default output device is available"), 1},
      {"rate unreadable", [](auto& s) { s.failNext(Call::getPropertyData, kRouteFailure, ca::kAudioDevicePropertyNominalSampleRate); },
       LiveError::coreAudio("Read CoreAudio floating-point property 1853059700", kRouteFailure), 3},
      {"rate NaN", [](auto& s) { s.overrideFloat64Property(ca::kAudioDevicePropertyNominalSampleRate, std::nan("")); },
       LiveError::message("The default output device reported an unusable sample rate"), 3},
      {"rate beyond 32 bits", [](auto& s) { s.overrideFloat64Property(ca::kAudioDevicePropertyNominalSampleRate, 5e9); },
       LiveError::message("The default output device reported an unusable sample rate"), 3},
      {"UID null", [](auto& s) { s.overrideStringProperty(ca::kAudioDevicePropertyDeviceUID, std::nullopt); },
       LiveError::message("CoreAudio returned an empty string property"), 4},
      {"name unreadable", [](auto& s) { s.failNext(Call::getPropertyData, kRouteFailure, ca::kAudioObjectPropertyName); },
       LiveError::coreAudio("Read CoreAudio string property 1819173229", kRouteFailure), 5},
      {"buffer size unreadable", [](auto& s) { s.failNext(Call::getPropertyData, kRouteFailure, ca::kAudioDevicePropertyBufferFrameSize); },
       LiveError::coreAudio("Read CoreAudio integer property 1718839674", kRouteFailure), 6},
      {"safety offset unreadable", [](auto& s) { s.failNext(Call::getPropertyData, kRouteFailure, ca::kAudioDevicePropertySafetyOffset); },
       LiveError::coreAudio("Read CoreAudio integer property 1935763060", kRouteFailure), 8},
  };
  server().addOutputDevice();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.fault(server());
    server().clearCallLog();
    EXPECT_EQ(errorOf([&] { route->defaultOutputDevice(); }), c.error);
    EXPECT_EQ(reads().size(), c.reads);
    // The cases share one server and one device, so a fault or override left in place would reach
    // the next case.
    server().clearFaults();
    server().clearOverrides();
  }
}

TEST_F(SystemAudioRouteTest, RatesAreRoundedAndEmptyTextsAccepted) {
  server().addOutputDevice();
  // Rates go to the nearest whole number but not below 1: 44099.5 gives 44100, 96000.49 gives
  // 96000, and 0.4 would round to 0 and is raised to 1.
  for (const auto& [nominal, described] :
       std::vector<std::pair<double, std::uint32_t>>{{44099.5, 44100}, {0.4, 1}, {48000, 48000}, {96000.49, 96000}}) {
    SCOPED_TRACE(nominal);
    server().overrideFloat64Property(ca::kAudioDevicePropertyNominalSampleRate, nominal);
    EXPECT_EQ(route->defaultOutputDevice().sampleRate, described);
  }
  // An empty text is a valid answer; only a null string is an error, as the "UID null" case above
  // shows.
  server().overrideStringProperty(ca::kAudioDevicePropertyDeviceUID, "");
  server().overrideStringProperty(ca::kAudioObjectPropertyName, "");
  const OutputDeviceDescriptor d = route->defaultOutputDevice();
  EXPECT_EQ(d.uid, "");
  EXPECT_EQ(d.name, "");
}

TEST_F(SystemAudioRouteTest, ArbitrationIsBegunOnceAndLeftOnce) {
  auto& arbiter = av::AVAudioRoutingArbiter::shared();
  beginArbitration();
  // Completion alone does not make the arbitration active. Until the caller marks it, the route
  // would ask the arbiter again.
  EXPECT_FALSE(route->routingArbitrationActive()) << "the caller marks it";
  route->markRoutingArbitrationActive();
  beginArbitration();  // completes at once
  EXPECT_EQ(arbiter.beginCount(), 1);

  // The first call clears the active mark, so the second finds nothing to leave and does not reach
  // the arbiter.
  route->leaveRoutingArbitration();
  route->leaveRoutingArbitration();
  EXPECT_EQ(arbiter.leaveCount(), 1);
  EXPECT_FALSE(route->routingArbitrationActive());

  beginArbitration();
  route->markRoutingArbitrationActive();
  route.reset();  // destruction leaves
  EXPECT_EQ(arbiter.beginCount(), 2);
  EXPECT_EQ(arbiter.leaveCount(), 2);
}

TEST_F(SystemAudioRouteTest, ANewMonitorRunsBeforeTheOldOneStopsAndAFailedOneLeavesTheOldInPlace) {
  // Without a stream configuration this device gets 4 listeners and the second one gets 5, so the
  // listener count tells which monitor is in place.
  const ca::AudioObjectID first = server().addOutputDevice({.hasStreamConfiguration = false});
  const ca::AudioObjectID second = server().addOutputDevice();
  ChangeRecorder firstChanges, secondChanges;
  route->startMonitoring(route->defaultOutputDevice(), firstChanges.handler());
  EXPECT_EQ(server().listenerCount(), 4u);

  server().clearCallLog();
  route->startMonitoring(OutputDeviceDescriptor{.id = second}, secondChanges.handler());
  std::vector<Call> calls;
  for (const simaudio::CallRecord& r : server().callLog()) calls.push_back(r.call);
  // The handover makes 9 calls: 5 adds for the new monitor, then 4 removes for the old one.
  // Checking the two halves apart proves the order, since a remove among the first five calls
  // would mean a gap in which neither monitor was complete.
  ASSERT_EQ(calls.size(), 9u);
  EXPECT_EQ(std::count(calls.begin(), calls.begin() + 5, Call::addPropertyListener), 5);
  EXPECT_EQ(std::count(calls.begin() + 5, calls.end(), Call::removePropertyListener), 4);
  EXPECT_EQ(server().listenerCount(), 5u);

  // A monitor that cannot start: the running one stays, the handler is the new one.
  ChangeRecorder thirdChanges;
  // 1718839674 is "fsiz", the buffer size selector refused here. The count of 5 afterwards shows
  // that the failed monitor left no listener of its own behind.
  server().failNext(Call::addPropertyListener, kRouteFailure, ca::kAudioDevicePropertyBufferFrameSize);
  EXPECT_EQ(errorOf([&] { route->startMonitoring(OutputDeviceDescriptor{.id = first}, thirdChanges.handler()); }),
            LiveError::coreAudio("Monitor CoreAudio property 1718839674", kRouteFailure));
  EXPECT_TRUE(route->isMonitoring());
  EXPECT_EQ(server().listenerCount(), 5u);
  server().setNominalRate(second, 44100);
  driver.advance(0ms);
  driver.settle();
  // The change on the second device reaches the recorder that was passed with it, while the first
  // recorder stays empty because its monitor was replaced.
  EXPECT_THAT(secondChanges.changes(), ElementsAre(MacSystemAudioRouteChange{Kind::nominalSampleRate, second, {}}));
  EXPECT_THAT(firstChanges.changes(), IsEmpty());

  route->stopMonitoring();
  EXPECT_FALSE(route->isMonitoring());
  EXPECT_EQ(server().listenerCount(), 0u);
}

TEST_F(SystemAudioRouteTest, CaptureFailuresReachTheCurrentHandlerOnly) {
  addSpeakers(48000);
  // With IO buffers of 4097 frames the capture fails once time advances. The status it reports,
  // -10874, is Core Audio's kAudioUnitErr_TooManyFramesToProcess.
  server().setAggregateIOConfig({.bufferFrames = 4097});
  ChangeRecorder changes;
  route->acquireMute();
  route->startMonitoring(route->defaultOutputDevice(), changes.handler());
  route->startCapture(makeSession());
  // The reported change must carry this id, so it is read while the capture is still running.
  const ca::AudioObjectID aggregate = route->capture().aggregateDeviceID();
  driver.advance(200ms);
  EXPECT_THAT(changes.changes(), ElementsAre(MacSystemAudioRouteChange{Kind::captureConfiguration, aggregate,
                                                                       "Apple Core Audio capture failed (-10874)"}));

  // Without a handler a failure goes nowhere.
  route->stopMonitoring();
  route->startCapture(makeSession());
  driver.advance(200ms);
  // Still the one change from the first capture: stopMonitoring dropped the handler, so the second
  // failure was not delivered.
  EXPECT_EQ(changes.changes().size(), 1u);
  route->stop();
}

TEST_F(SystemAudioRouteTest, RecentSignalIsInclusiveOfTheAgeAndNeverInTheFuture) {
  // Nanoseconds: now is 5 s and the allowed age 1 s. A signal at 4 s is exactly as old as allowed
  // and counts; one nanosecond earlier it does not, and neither does one later than now.
  constexpr std::uint64_t t = 5'000'000'000, age = 1'000'000'000;
  struct Case {
    const char* name;
    std::optional<std::uint64_t> last;
    std::uint64_t now;
    bool recent;
  };
  for (const Case& c : {Case{"no capture", std::nullopt, t, false}, Case{"no signal yet", 0, t, false},
                        Case{"just now", t, t, true}, Case{"exactly the age", t - age, t, true},
                        Case{"older", t - age - 1, t, false}, Case{"in the future", t + 1, t, false},
                        Case{"now is 0", 1, 0, false}}) {
    EXPECT_EQ(MacSystemAudioRoute::isRecentSignal(c.last, c.now, age), c.recent) << c.name;
  }

  addSpeakers(48000);
  route->acquireMute();
  EXPECT_FALSE(route->hasRecentSourceSignal(server().hostNowNs(), age));
  route->startCapture(makeSession());
  driver.advance(200ms);
  EXPECT_TRUE(route->hasRecentSourceSignal(server().hostNowNs(), age));
  // The query time is moved two ages ahead instead of running the driver, because a capture that
  // kept running would hear the source again and refresh its last signal.
  EXPECT_FALSE(route->hasRecentSourceSignal(server().hostNowNs() + 2 * age, age));
  route->stopCapture();
  // Asked at the same kind of time as the positive check above, so the answer turns false because
  // the capture is gone, not because the signal aged.
  EXPECT_FALSE(route->hasRecentSourceSignal(server().hostNowNs(), age));
}

TEST(SystemAudioRoutePeak, IsInDecibelsFullScaleAndNoneWithoutSound) {
  EXPECT_EQ(MacSystemAudioRoute::peakDBFS(0), std::nullopt);
  EXPECT_EQ(MacSystemAudioRoute::peakDBFS(-0.5), std::nullopt);
  EXPECT_EQ(MacSystemAudioRoute::peakDBFS(std::nan("")), std::nullopt);
  // 20 * log10(0.5) is about -6.0206, and full scale is 0 dB. Zero, negative and NaN peaks have no
  // usable logarithm and give no value.
  EXPECT_NEAR(*MacSystemAudioRoute::peakDBFS(0.5), -6.0206, 1e-4);
  EXPECT_DOUBLE_EQ(*MacSystemAudioRoute::peakDBFS(1.0), 0.0);
}

TEST_F(SystemAudioRouteTest, StopGivesTheSystemAudioBackEvenWhenTheCaptureCannotBeDestroyed) {
  struct Case {
    const char* name;
    std::vector<Call> failing;
    LiveError error;
  };
  // While the route holds the mute the speakers play nothing of the source; after stop() they do.
  const ca::AudioObjectID speakers = addSpeakers(48000);
  route->acquireMute();
  route->startCapture(makeSession());
  server().recordToMemory(speakers);
  driver.advance(100ms);
  ASSERT_THAT(server().sinkFrames(speakers), Not(IsEmpty()));
  // The newest sample is compared, not the whole recording: 0 while the mute is held, and -0.5
  // from the source once stop() has destroyed the tap.
  EXPECT_FLOAT_EQ(server().sinkFrames(speakers).back(), 0.0f);
  route->stop();
  driver.advance(100ms);
  EXPECT_FLOAT_EQ(server().sinkFrames(speakers).back(), -0.5f);

  // stop() goes on to the tap after the aggregate has failed, so in the first case the tap is gone
  // although an error is thrown. When both fail, the aggregate's error is the one reported, as it
  // comes first.
  for (const Case& c : {Case{"aggregate", {Call::destroyAggregateDevice},
                             LiveError::coreAudio("AudioHardwareDestroyAggregateDevice", kRouteFailure)},
                        Case{"tap", {Call::destroyProcessTap},
                             LiveError::coreAudio("AudioHardwareDestroyProcessTap", kRouteFailure)},
                        Case{"both", {Call::destroyAggregateDevice, Call::destroyProcessTap},
                             LiveError::coreAudio("AudioHardwareDestroyAggregateDevice", kRouteFailure)}}) {
    SCOPED_TRACE(c.name);
    route->acquireMute();
    route->startCapture(makeSession());
    driver.advance(50ms);
    for (const Call call : c.failing) server().failNext(call, kRouteFailure);
    EXPECT_EQ(errorOf([&] { route->stop(); }), c.error);
    // The tap call is listed last wherever it fails, so back() selects the "tap" and "both" cases.
    if (c.failing.back() == Call::destroyProcessTap) {
      // The tap still mutes: it is kept, and the next stop destroys it.
      ASSERT_THAT(server().taps(), SizeIs(1));
      // The route must keep this id: it is what the next stop() needs to destroy the tap and end
      // the muting.
      EXPECT_EQ(route->tapID(), server().taps()[0].id);
      server().clearFaults();
      route->stop();
    }
    EXPECT_EQ(route->tapID(), 0u);
    EXPECT_THAT(server().taps(), IsEmpty());
    server().clearFaults();
  }
}

TEST_F(SystemAudioRouteTest, RebuildsPlaybackFromTheCurrentMixAndKeepsTheOldGraphStoppedOnFailure) {
  addSpeakers(48000);
  // Without a graph the readers give plain defaults instead of failing: not starved, no peak, zero
  // frames.
  EXPECT_FALSE(route->isOutputStarved());
  EXPECT_EQ(route->outputPeakDBFS(), std::nullopt);
  EXPECT_EQ(route->retainedFrames(), 0u);
  EXPECT_EQ(route->scheduledFrames(), 0u);

  MacNativeMix mix;
  mix.stemGains[0] = 0.0f;
  mix.masterGain = 0.5f;
  route->setMix(mix, 10);  // no graph yet: kept for the next one
  const std::shared_ptr<LiveSessionHandle> session = makeSession();
  const OutputDeviceDescriptor device = route->defaultOutputDevice();
  route->rebuildPlayback(session, device);
  // The test keeps its own reference, so it can still look at this graph after the route has
  // replaced it.
  const std::shared_ptr<MacStemPlaybackGraph> first = route->playback();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->session(), session);
  EXPECT_EQ(first->playbackState().mix, mix);

  route->rebuildPlayback(session, device);
  const std::shared_ptr<MacStemPlaybackGraph> second = route->playback();
  EXPECT_NE(second, first);
  EXPECT_EQ(first->session(), nullptr) << "the old graph was stopped";

  // With no output channels the rebuild fails, but only after the running graph was stopped. The
  // route therefore still returns the second graph, whose session is now null.
  server().setStreamConfiguration(device.id, 0);
  EXPECT_EQ(errorOf([&] { route->rebuildPlayback(session, device); }), LiveError::message(kNoOutputChannels));
  EXPECT_EQ(route->playback(), second);
  EXPECT_EQ(second->session(), nullptr);

  route->stop();
  EXPECT_EQ(route->playback(), nullptr);
}

TEST_F(SystemAudioRouteTest, ReadersFollowTheGraphsOutputAndTheCoresPeak) {
  addSpeakers(48000);
  const std::shared_ptr<LiveSessionHandle> session = makeSession();
  route->rebuildPlayback(session, route->defaultOutputDevice());
  EXPECT_FALSE(route->isOutputStarved()) << "the player has not started";

  for (const auto& [peak, dbfs] : std::vector<std::pair<float, std::optional<double>>>{{0.0f, std::nullopt},
                                                                                      {1.0f, 0.0}}) {
    // The peak is reported straight to the core, with no audio rendered; the route's reader turns
    // it into decibels. Silence gives no value rather than minus infinity.
    session->calls().reportNativeOutputPeak(session->raw(), peak);
    EXPECT_EQ(route->outputPeakDBFS(), dbfs);
  }
  session->calls().reportNativeOutputPeak(session->raw(), 0.5f);
  EXPECT_NEAR(route->outputPeakDBFS().value_or(0), -6.0206, 1e-4);

  // 1024 stereo frames make 2048 interleaved floats.
  const std::vector<float> frames(2 * 1024, 0.1f);
  session->calls().captureInterleavedAtTimeNs(session->raw(), frames.data(), 1024, server().hostNowNs());
  driver.settle();
  // The driver is settled first, so the two sides of each comparison see the same counts. The
  // check for more than 0 frames below keeps two empty outputs from passing as equal.
  EXPECT_EQ(route->retainedFrames(), route->playback()->nativeOutput()->retainedFrameCount());
  EXPECT_EQ(route->scheduledFrames(), route->playback()->nativeOutput()->queuedFrameCount());
  EXPECT_GT(route->retainedFrames(), 0u);

  route->discardPlayback();
  EXPECT_EQ(route->playback(), nullptr);
  // The session is still alive and its last reported peak was 0.5, so no value here shows that the
  // reader needs a graph, not just a session.
  EXPECT_EQ(route->outputPeakDBFS(), std::nullopt);
  EXPECT_EQ(route->retainedFrames(), 0u);
}

}  // namespace
}  // namespace marlo::testing
