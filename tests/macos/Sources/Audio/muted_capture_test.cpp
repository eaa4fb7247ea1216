// The muted capture's life: the tap it makes, the capture device around it, and the order in
// which partial and whole captures are taken down, checked against the simulated server's call
// log and in what its speakers play.
#include <regex>

#include "Audio/MacMutedSystemCapture.h"
#include "capture_fixture.h"

namespace marlo::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using simaudio::Call;

// The status the tests inject. The expected errors carry the same value, which shows that the
// capture passes the HAL's status on unchanged.
constexpr ca::OSStatus kWhat = ca::kAudioHardwareUnspecifiedError;

class MutedCaptureTest : public CaptureFixture {
 protected:
  std::unique_ptr<MacMutedSystemCapture> capture = std::make_unique<MacMutedSystemCapture>(driver);
};

TEST_F(MutedCaptureTest, MakesOnePrivateMutedTapOfEveryProcessButThisOne) {
  server().addOutputDevice();
  // An exclusive tap takes every process except those it lists. With an audio object this process
  // is listed and so left out of its own capture; without one the list is empty and the mute must
  // still succeed.
  for (const bool visible : {true, false}) {
    SCOPED_TRACE(visible ? "this process has an audio object" : "it has none");
    server().setClientProcessObjectVisible(visible);
    server().clearCallLog();
    ChangeRecorder first, second;
    capture->acquireMute(first.handler());
    capture->acquireMute(second.handler());  // replaces the handler only

    const std::vector<simaudio::TapInfo> taps = server().taps();
    ASSERT_THAT(taps, SizeIs(1));
    EXPECT_EQ(taps[0].id, capture->tapID());
    EXPECT_EQ(taps[0].name, "Marlo Live Muted System Capture");
    EXPECT_TRUE(taps[0].isPrivate);
    EXPECT_TRUE(taps[0].muted);
    EXPECT_TRUE(taps[0].isExclusive);
    const ca::AudioObjectID self = server().processObject(foundation::ProcessInfo::current().processIdentifier());
    EXPECT_EQ(taps[0].processes, visible ? std::vector<ca::AudioObjectID>{self} : std::vector<ca::AudioObjectID>{});
    // Two mutes, one creation: the second call finds the tap in place and leaves it alone.
    EXPECT_THAT(lifecycleCalls(), ElementsAre("AudioHardwareCreateProcessTap"));

    capture->releaseMute();
    EXPECT_EQ(capture->tapID(), 0u);
    EXPECT_THAT(server().taps(), IsEmpty());
  }
}

// The calls listed for each case show how far the mute got. The process object is resolved before
// the tap exists, so that failure leaves no calls; a refused creation has nothing to destroy; each
// failure after creation must be followed by the tap's destruction.
TEST_F(MutedCaptureTest, AFailedMuteLeavesNoTap) {
  struct Case {
    const char* name;
    std::function<void(simaudio::Server&)> fault;
    LiveError error;
    std::vector<std::string> calls;
  };
  // The selector limits the injected failure to this one property, so the other property reads
  // still work.
  const std::uint32_t id2p = ca::kAudioHardwarePropertyTranslatePIDToProcessObject;
  const std::vector<Case> cases = {
      {"process object unreadable", [&](auto& s) { s.failNext(Call::getPropertyData, kWhat, id2p); },
       LiveError::coreAudio("Resolve current process audio object", kWhat), {}},
      {"permission refused", [](auto& s) { s.setTapPermission(simaudio::TapPermission::refused); },
       LiveError::coreAudio("AudioHardwareCreateProcessTap", ca::kAudioDevicePermissionsError),
       {"AudioHardwareCreateProcessTap failed"}},
      {"format unreadable", [](auto& s) { s.failNext(Call::getPropertyData, kWhat, ca::kAudioTapPropertyFormat); },
       LiveError::coreAudio("Read process tap format", kWhat),
       {"AudioHardwareCreateProcessTap", "AudioHardwareDestroyProcessTap"}},
      {"integer format",
       [](auto& s) {
         // Only the flags are changed. Rate and channel count stay valid, so the sample format
         // alone can be the reason for the refusal.
         ca::AudioStreamBasicDescription f = ca::makeFloatStreamDescription(48000, 2, true);
         f.mFormatFlags = ca::kAudioFormatFlagIsSignedInteger;
         s.overrideTapFormat(f);
       },
       LiveError::message("Process tap must use 32-bit float PCM"),
       {"AudioHardwareCreateProcessTap", "AudioHardwareDestroyProcessTap"}},
      {"UID unreadable", [](auto& s) { s.failNext(Call::getPropertyData, kWhat, ca::kAudioTapPropertyUID); },
       LiveError::coreAudio("Read process tap UID", kWhat),
       {"AudioHardwareCreateProcessTap", "AudioHardwareDestroyProcessTap"}},
      {"UID empty", [](auto& s) { s.overrideStringProperty(ca::kAudioTapPropertyUID, ""); },
       LiveError::message("The process tap did not provide a capture UID"),
       {"AudioHardwareCreateProcessTap", "AudioHardwareDestroyProcessTap"}},
      {"UID null", [](auto& s) { s.overrideStringProperty(ca::kAudioTapPropertyUID, std::nullopt); },
       LiveError::message("The process tap did not provide a capture UID"),
       {"AudioHardwareCreateProcessTap", "AudioHardwareDestroyProcessTap"}},
  };
  server().addOutputDevice();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server().clearCallLog();
    c.fault(server());
    // The comparison also fails when nothing is thrown, because errorOf then returns an empty
    // optional.
    EXPECT_EQ(errorOf([&] { capture->acquireMute({}); }), c.error);
    EXPECT_EQ(capture->tapID(), 0u);
    EXPECT_THAT(server().taps(), IsEmpty());
    EXPECT_THAT(lifecycleCalls(), ElementsAreArray(c.calls));
    // Faults, overrides and the tap permission are separate states of the server, and each has to
    // be undone or the next case would fail for the reason of this one.
    server().clearFaults();
    server().clearOverrides();
    server().setTapPermission(simaudio::TapPermission::granted);
  }
}

TEST_F(MutedCaptureTest, StartingWithoutATapBuildsNoDevice) {
  addSpeakers(44100);
  EXPECT_EQ(errorOf([&] { capture->startCapture(makeSession()); }),
            LiveError::message("The muted system-audio tap is not available"));
  // The missing tap is noticed before any device is created, so there is nothing to undo.
  EXPECT_THAT(lifecycleCalls(), IsEmpty());
}

TEST_F(MutedCaptureTest, ARestartTearsTheOldDeviceDownFirstAndNamesTheNewOneAfreshUuid) {
  addSpeakers(44100);
  capture->acquireMute({});
  const std::string tapUID = server().taps().at(0).uid;
  auto session = makeSession();
  capture->startCapture(session);
  const std::vector<simaudio::AggregateInfo> first = server().aggregates();
  ASSERT_THAT(first, SizeIs(1));
  EXPECT_EQ(first[0].id, capture->aggregateDeviceID());
  EXPECT_EQ(first[0].name, "Marlo Live Capture");
  EXPECT_TRUE(first[0].isPrivate);
  EXPECT_TRUE(first[0].tapAutoStart);
  EXPECT_THAT(first[0].tapUIDs, ElementsAre(tapUID));
  // The pattern is a version 4 UUID in upper case: the third group starts with 4 and the fourth
  // with 8, 9, A or B. The whole string has to match, prefix included.
  const std::regex uid("com\\.marlo\\.live\\.capture\\.[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
  EXPECT_TRUE(std::regex_match(first[0].uid, uid)) << first[0].uid;

  server().clearCallLog();
  // There is no stopCapture in between: starting while a capture runs takes the old one down
  // itself. The procedure is stopped and removed before its device goes, and the new device is
  // created only after that.
  capture->startCapture(session);
  EXPECT_THAT(lifecycleCalls(),
              ElementsAre("AudioDeviceStop", "AudioDeviceDestroyIOProcID", "AudioHardwareDestroyAggregateDevice",
                          "AudioHardwareCreateAggregateDevice", "AudioDeviceCreateIOProcID", "AudioDeviceStart"));
  const std::vector<simaudio::AggregateInfo> second = server().aggregates();
  ASSERT_THAT(second, SizeIs(1));
  EXPECT_TRUE(std::regex_match(second[0].uid, uid)) << second[0].uid;
  EXPECT_NE(second[0].uid, first[0].uid);

  // Stopping removes the device and forgets the time of the last sound, but leaves the tap, so the
  // system stays muted until releaseMute.
  capture->stopCapture();
  EXPECT_THAT(server().aggregates(), IsEmpty());
  EXPECT_NE(capture->tapID(), 0u) << "stopping keeps the mute";
  EXPECT_EQ(capture->lastSignalTimeNs(), std::nullopt);
}

// Each case fails one step later than the one before or at a check between steps, and the calls
// after the failure must undo just what was built, newest first. After a refused start the
// procedure is still stopped before it is removed.
TEST_F(MutedCaptureTest, APartialStartIsUndoneInOrderAndKeepsTheTap) {
  struct Case {
    const char* name;
    std::function<void(simaudio::Server&)> fault;
    LiveError error;
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases = {
      {"device refused", [](auto& s) { s.failNext(Call::createAggregateDevice, kWhat); },
       LiveError::coreAudio("AudioHardwareCreateAggregateDevice", kWhat), {"AudioHardwareCreateAggregateDevice failed"}},
      {"format unreadable", [](auto& s) { s.failNext(Call::getPropertyData, kWhat, ca::kAudioTapPropertyFormat); },
       LiveError::coreAudio("Read process tap format", kWhat),
       {"AudioHardwareCreateAggregateDevice", "AudioHardwareDestroyAggregateDevice"}},
      {"format without a rate",
       [](auto& s) { s.overrideTapFormat(ca::makeFloatStreamDescription(0, 2, true)); },
       LiveError::message("The process tap exposed an invalid capture format"),
       {"AudioHardwareCreateAggregateDevice", "AudioHardwareDestroyAggregateDevice"}},
      {"procedure refused", [](auto& s) { s.failNext(Call::createIOProcID, kWhat); },
       LiveError::coreAudio("Create Apple Core Audio capture IOProc", kWhat),
       {"AudioHardwareCreateAggregateDevice", "AudioDeviceCreateIOProcID failed", "AudioHardwareDestroyAggregateDevice"}},
      {"start refused", [](auto& s) { s.failNext(Call::deviceStart, kWhat); },
       LiveError::coreAudio("Start Apple Core Audio capture", kWhat),
       {"AudioHardwareCreateAggregateDevice", "AudioDeviceCreateIOProcID", "AudioDeviceStart failed", "AudioDeviceStop",
        "AudioDeviceDestroyIOProcID", "AudioHardwareDestroyAggregateDevice"}},
  };
  addSpeakers(44100);
  // The mute is taken once, before any fault is armed. Muting reads the tap format too, so a
  // format fault armed earlier would strike here and not in startCapture.
  capture->acquireMute({});
  auto session = makeSession();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server().clearCallLog();
    c.fault(server());
    EXPECT_EQ(errorOf([&] { capture->startCapture(session); }), c.error);
    EXPECT_THAT(lifecycleCalls(), ElementsAreArray(c.calls));
    EXPECT_THAT(server().aggregates(), IsEmpty());
    EXPECT_EQ(capture->aggregateDeviceID(), 0u);
    EXPECT_THAT(server().taps(), SizeIs(1));
    // A count of one means that the test's own pointer is the last, so neither the capture nor a
    // worker or context of the failed start still holds the session.
    EXPECT_EQ(session.use_count(), 1) << "the undone capture keeps no session";
    server().clearFaults();
    server().clearOverrides();
  }
  capture->startCapture(session);  // and the tap still serves a capture
  EXPECT_THAT(server().aggregates(), SizeIs(1));
}

TEST_F(MutedCaptureTest, ReleasingDestroysTheTapEvenWhenTheDeviceCannotBeDestroyed) {
  addSpeakers(44100);
  capture->acquireMute({});
  capture->startCapture(makeSession());
  server().clearCallLog();
  // This fault strikes once, on the first attempt to destroy the device.
  server().failNext(Call::destroyAggregateDevice, kWhat);
  // The device's error is still thrown, but only after the tap has been destroyed. Thrown at once,
  // it would skip the tap and leave the system muted.
  EXPECT_EQ(errorOf([&] { capture->releaseMute(); }), LiveError::coreAudio("AudioHardwareDestroyAggregateDevice", kWhat));
  EXPECT_THAT(lifecycleCalls(), ElementsAre("AudioDeviceStop", "AudioDeviceDestroyIOProcID",
                                            "AudioHardwareDestroyAggregateDevice failed", "AudioHardwareDestroyProcessTap"));
  EXPECT_EQ(capture->tapID(), 0u);
  EXPECT_THAT(server().taps(), IsEmpty());
}

// A tap that cannot be destroyed still mutes the system: it is kept, so the next release or the
// next mute can destroy it, rather than forgotten with the user muted until the process exits.
TEST_F(MutedCaptureTest, ATapThatCannotBeDestroyedIsKeptAndTriedAgain) {
  struct Case {
    const char* name;
    bool retryByMuting;  // else by releasing again
  };
  addSpeakers(44100);
  // Both cases run on the same capture object, so the second also shows that it is fully usable
  // after a failed release.
  for (const Case c : {Case{"the next release", false}, Case{"the next mute", true}}) {
    SCOPED_TRACE(c.name);
    logs->clear();
    capture->acquireMute({});
    const ca::AudioObjectID tap = capture->tapID();
    // The failure applies to one call only, so the retry below can succeed.
    server().failNext(Call::destroyProcessTap, kWhat);
    EXPECT_EQ(errorOf([&] { capture->releaseMute(); }), LiveError::coreAudio("AudioHardwareDestroyProcessTap", kWhat));
    // The ID must stay as it was: it is the only handle the capture has for trying again.
    EXPECT_EQ(capture->tapID(), tap);
    ASSERT_THAT(server().taps(), SizeIs(1));
    EXPECT_TRUE(server().taps()[0].muted);
    EXPECT_THAT(errorLogs(), ElementsAre("capture: operation=release-mute state=tap-kept tapID=" + std::to_string(tap) +
                                         " status=" + std::to_string(kWhat)));

    // The mute first destroys the tap left over from the failed release and then creates its own.
    // With the order reversed, or the old one forgotten, the server would show two taps here.
    if (c.retryByMuting) {
      capture->acquireMute({});
      ASSERT_THAT(server().taps(), SizeIs(1)) << "the old tap went before the new one came";
      EXPECT_NE(server().taps()[0].id, tap);
      EXPECT_EQ(server().taps()[0].id, capture->tapID());
    }
    // In the first case this is the retry itself; in the second it destroys the tap that the new
    // mute made.
    capture->releaseMute();
    EXPECT_EQ(capture->tapID(), 0u);
    EXPECT_THAT(server().taps(), IsEmpty());
  }

  // While the tap still cannot go, a mute keeps it serving, and a later release destroys it.
  capture->acquireMute({});
  const ca::AudioObjectID tap = capture->tapID();
  // Now every attempt fails, the release as well as the retry inside the next mute. That mute must
  // not throw for it: it goes on with the old tap, under the same ID, and a capture can be built
  // on it.
  server().failAlways(Call::destroyProcessTap, kWhat);
  EXPECT_TRUE(errorOf([&] { capture->releaseMute(); }));
  capture->acquireMute({});
  EXPECT_EQ(capture->tapID(), tap);
  capture->startCapture(makeSession());
  EXPECT_THAT(server().aggregates(), SizeIs(1));
  server().clearFaults();
  capture->releaseMute();
  EXPECT_THAT(server().taps(), IsEmpty());
}

// The IO procedure's client data outlives the procedure: a stop that fails leaves it running
// until it is destroyed, and when neither it nor its device can be destroyed it keeps running on
// a context that is never freed (AddressSanitizer would see a freed one).
TEST_F(MutedCaptureTest, AProcedureThatKeepsRunningKeepsItsContext) {
  // The stop fails in every case; the flags decide which later steps fail as well. Removing either
  // the procedure or the device is enough to end the procedure, so only the failure of both
  // strands it.
  struct Case {
    const char* name;
    bool procedureRemovalFails;
    bool deviceRemovalFails;
  };
  addSpeakers(44100);
  capture->acquireMute({});
  for (const Case c : {Case{"stop fails", false, false}, Case{"stop and removal fail", true, false},
                       Case{"stop and both removals fail", true, true}}) {
    SCOPED_TRACE(c.name);
    logs->clear();
    auto session = makeSession();
    capture->startCapture(session);
    // The procedure has to be running and pushing before the stop, or the count below would prove
    // nothing.
    driver.advance(200ms);
    const ca::AudioObjectID device = capture->aggregateDeviceID();
    // The stop fails for as long as the fault is set, while the two removals below fail only once.
    server().failAlways(Call::deviceStop, kWhat);
    if (c.procedureRemovalFails) server().failNext(Call::destroyIOProcID, kWhat);
    if (c.deviceRemovalFails) server().failNext(Call::destroyAggregateDevice, kWhat);

    const auto error = errorOf([&] { capture->stopCapture(); });
    // A failed stop or procedure removal is not reported to the caller as long as the device goes
    // in the end; only a device that stays behind throws.
    EXPECT_EQ(error.has_value(), c.deviceRemovalFails);
    EXPECT_EQ(session.use_count(), 1) << "no stopped capture keeps the session";
    // From here on the number of pushes must not grow. A stranded procedure still gets its cycles,
    // but they no longer lead to the session.
    const std::size_t pushed = SessionRecorder::shared().pushes().size();
    driver.advance(200ms);  // the stranded procedure, if any, keeps running
    EXPECT_EQ(SessionRecorder::shared().pushes().size(), pushed);
    server().clearFaults();

    if (c.deviceRemovalFails) {
      ASSERT_THAT(server().aggregates(), SizeIs(1));
      EXPECT_TRUE(server().aggregates()[0].running);
      EXPECT_THAT(errorLogs(), ElementsAre("capture: operation=capture-teardown state=procedure-stranded "
                                           "aggregateDeviceID=" + std::to_string(device) + " status=" +
                                           std::to_string(kWhat)));
      // The test destroys the stranded device itself. The zero status shows that this works once
      // the faults are cleared.
      EXPECT_EQ(ca::AudioHardwareDestroyAggregateDevice(device), 0);
    } else {
      EXPECT_THAT(errorLogs(), IsEmpty());
      EXPECT_THAT(server().aggregates(), IsEmpty());
    }
  }
}

TEST_F(MutedCaptureTest, TheSourceIsSilentOnTheSpeakersWhileMutedAndBackAfterRelease) {
  const ca::AudioObjectID speakers = addSpeakers(44100, 0.25f, -0.5f);
  server().recordToMemory(speakers);
  // The recorded samples are interleaved stereo, so half their number is the number of frames.
  const auto heard = [&] { return server().sinkFrames(speakers).size() / 2; };
  // At 44100 Hz, 100 ms are 4410 frames, or ten cycles of 441.
  driver.advance(100ms);
  const std::size_t beforeMute = heard();
  capture->acquireMute({});
  capture->startCapture(makeSession());
  driver.advance(100ms);
  const std::size_t beforeRelease = heard();
  capture->releaseMute();
  driver.advance(100ms);
  const std::size_t end = heard();

  const std::vector<float> frames = server().sinkFrames(speakers);
  const auto frameAt = [&](std::size_t i) { return std::pair{frames[2 * i], frames[2 * i + 1]}; };
  // The speakers render a cycle at a time, so a switch takes effect somewhere within one. The
  // checks below skip one cycle after the mute and one after the release.
  const std::uint32_t cycle = 441;
  // Each stretch must be longer than two cycles, so that frames remain to be compared once the
  // skipped one is taken off.
  ASSERT_GT(beforeRelease, beforeMute + 2 * cycle);
  ASSERT_GT(end, beforeRelease + 2 * cycle);
  // ASSERT ends the test at the first wrong frame and prints its index, instead of reporting
  // thousands of them.
  for (std::size_t i = beforeMute - cycle; i < beforeMute; ++i) ASSERT_EQ(frameAt(i), (std::pair{0.25f, -0.5f})) << i;
  for (std::size_t i = beforeMute + cycle; i < beforeRelease; ++i) ASSERT_EQ(frameAt(i), (std::pair{0.0f, 0.0f})) << i;
  for (std::size_t i = beforeRelease + cycle; i < end; ++i) ASSERT_EQ(frameAt(i), (std::pair{0.25f, -0.5f})) << i;
}

}  // namespace
}  // namespace marlo::testing
