// The HAL surface over the simulated server: property reads and their errors, listeners,
// injected faults, the call log and host-time conversion.
#include <gtest/gtest.h>

#include <future>
#include <string>

#include "dispatch/manual_executor.h"
#include "dispatch/serial_queue.h"
#include "sim_fixture.h"

using namespace ca;
using simaudio::Call;

namespace {

// One result type serves all three readers. Each fills the status and its own value field, and the
// other fields keep their defaults, so a value means something only when the status is 0.
struct Read {
  OSStatus status;
  std::uint32_t u32 = 0;
  double f64 = 0;
  StringRef text;
};

// The scope is a parameter here because latency and safety offset are read in the output scope,
// while the other two readers need only the global one.
Read readU32(AudioObjectID obj, AudioObjectPropertySelector sel, AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal) {
  Read r{};
  const AudioObjectPropertyAddress a{sel, scope, kAudioObjectPropertyElementMain};
  // The size is passed by pointer because it works both ways: it gives the room in the destination
  // and takes back the number of bytes written.
  std::uint32_t size = sizeof r.u32;
  r.status = AudioObjectGetPropertyData(obj, &a, 0, nullptr, &size, &r.u32);
  return r;
}

Read readF64(AudioObjectID obj, AudioObjectPropertySelector sel) {
  Read r{};
  const AudioObjectPropertyAddress a{sel, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
  std::uint32_t size = sizeof r.f64;
  r.status = AudioObjectGetPropertyData(obj, &a, 0, nullptr, &size, &r.f64);
  return r;
}

Read readString(AudioObjectID obj, AudioObjectPropertySelector sel) {
  Read r{};
  const AudioObjectPropertyAddress a{sel, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
  // The property's value is a string reference, so the size is that of the reference and does not
  // depend on the text's length.
  std::uint32_t size = sizeof r.text;
  r.status = AudioObjectGetPropertyData(obj, &a, 0, nullptr, &size, &r.text);
  return r;
}

// The process ID travels as the qualifier, the input half of a property read, and the object ID
// comes back as the data. The status is optional because most callers here only compare the
// object.
AudioObjectID processObjectOf(std::int32_t pid, OSStatus* status = nullptr) {
  const AudioObjectPropertyAddress a{kAudioHardwarePropertyTranslatePIDToProcessObject, kAudioObjectPropertyScopeGlobal,
                                     kAudioObjectPropertyElementMain};
  // The start value is neither 0 nor a likely match, so a 0 seen by a test was written by the
  // call.
  AudioObjectID out = 99;
  std::uint32_t size = sizeof out;
  const OSStatus s = AudioObjectGetPropertyData(kAudioObjectSystemObject, &a, sizeof pid, &pid, &size, &out);
  if (status) *status = s;
  return out;
}

class Hal : public simtest::SimFixture {};

}  // namespace

// This is a plain TEST without the fixture, so no server is installed while it runs.
TEST(HalWithoutBackend, FailsEveryCallAndKeepsTheRealClock) {
  Read r = readU32(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice);
  EXPECT_EQ(r.status, kAudioHardwareNotRunningError);
  // The 7 is there to be overwritten: a failed creation must leave 0, so that callers never keep a
  // stale ID.
  AudioObjectID tap = 7;
  EXPECT_EQ(AudioHardwareCreateProcessTap(CATapDescription::stereoGlobalTapButExcludeProcesses({}), &tap),
            kAudioHardwareNotRunningError);
  EXPECT_EQ(tap, 0u);
  // Without a backend one host tick is one nanosecond, so the conversion returns its input.
  EXPECT_EQ(AudioConvertHostTimeToNanos(123456789), 123456789u);
  EXPECT_GT(AudioGetCurrentHostTime(), 0u);
}

// The numbers all differ from each other, so a property answered from the wrong field would show.
TEST_F(Hal, ReadsTheDeviceDescriptorProperties) {
  simaudio::OutputDeviceSpec setup;
  setup.uid = "speakers";
  setup.name = "Built-in Speakers";
  setup.sampleRate = 44100;
  setup.bufferFrames = 256;
  setup.latencyFrames = 33;
  setup.safetyOffsetFrames = 17;
  const AudioObjectID dev = server().addOutputDevice(setup);

  EXPECT_EQ(readU32(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice).u32, dev);
  EXPECT_EQ(readU32(dev, kAudioDevicePropertyDeviceIsAlive).u32, 1u);
  EXPECT_EQ(readF64(dev, kAudioDevicePropertyNominalSampleRate).f64, 44100.0);
  EXPECT_EQ(readString(dev, kAudioDevicePropertyDeviceUID).text.str(), "speakers");
  EXPECT_EQ(readString(dev, kAudioObjectPropertyName).text.str(), "Built-in Speakers");
  EXPECT_EQ(readU32(dev, kAudioDevicePropertyBufferFrameSize).u32, 256u);
  // Latency and safety offset belong to the output side, so they need the output scope. The global
  // scope answers latency with an unknown-property error, as the next test shows.
  EXPECT_EQ(readU32(dev, kAudioDevicePropertyLatency, kAudioObjectPropertyScopeOutput).u32, 33u);
  EXPECT_EQ(readU32(dev, kAudioDevicePropertySafetyOffset, kAudioObjectPropertyScopeOutput).u32, 17u);

  // The struct has room for a single buffer entry, which is enough because the device has one
  // stream of two channels.
  AudioBufferList streams{};
  std::uint32_t size = sizeof streams;
  const AudioObjectPropertyAddress slay{kAudioDevicePropertyStreamConfiguration, kAudioObjectPropertyScopeOutput, 0};
  ASSERT_EQ(AudioObjectGetPropertyData(dev, &slay, 0, nullptr, &size, &streams), 0);
  EXPECT_EQ(streams.mNumberBuffers, 1u);
  EXPECT_EQ(streams.mBuffers[0].mNumberChannels, 2u);

  // Four-character codes are the big-endian values the error texts print.
  EXPECT_EQ(kAudioDevicePropertyNominalSampleRate, 1853059700u);
  // The characters of 'dOut' are 0x64, 0x4F, 0x75 and 0x74, and 0x644F7574 is 1682929012.
  EXPECT_EQ(kAudioHardwarePropertyDefaultOutputDevice, 1682929012u);
  // Statuses are signed 32-bit values, unlike the selectors above, so these literals carry no u
  // suffix.
  EXPECT_EQ(kAudioHardwareNotReadyError, 1852990585);
  EXPECT_EQ(kAudioDevicePermissionsError, 560492391);
}

// Each row breaks one thing about a read, so its status points to one check: the object, the
// scope, the element, the property's presence or the size.
TEST_F(Hal, PropertyErrorsAreTheHalStatuses) {
  simaudio::OutputDeviceSpec setup;
  setup.hasStreamConfiguration = false;
  const AudioObjectID dev = server().addOutputDevice(setup);
  const AudioObjectPropertyAddress slay{kAudioDevicePropertyStreamConfiguration, kAudioObjectPropertyScopeOutput, 0};
  const AudioObjectPropertyAddress ltncGlobal{kAudioDevicePropertyLatency, kAudioObjectPropertyScopeGlobal, 0};
  const AudioObjectPropertyAddress fsizElement1{kAudioDevicePropertyBufferFrameSize, kAudioObjectPropertyScopeGlobal, 1};
  const AudioObjectPropertyAddress rate{kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal, 0};

  struct Case {
    const char* what;
    AudioObjectID object;
    const AudioObjectPropertyAddress* address;
    std::uint32_t size;
    OSStatus expected;
  };
  // The sample rate is a Float64 and needs 8 bytes, so offering 4 is a size error and not a
  // shortened value.
  const Case cases[] = {
      {"unknown object", 4242, &rate, 8, kAudioHardwareBadObjectError},
      {"latency in the global scope", dev, &ltncGlobal, 4, kAudioHardwareUnknownPropertyError},
      {"element other than main", dev, &fsizElement1, 4, kAudioHardwareUnknownPropertyError},
      {"no stream configuration", dev, &slay, sizeof(AudioBufferList), kAudioHardwareUnknownPropertyError},
      {"float read into 4 bytes", dev, &rate, 4, kAudioHardwareBadPropertySizeError},
  };
  for (const Case& c : cases) {
    // The real buffer is large and aligned enough for any row, while the size passed to the call
    // is the row's own. A small size therefore tests the check without risking the stack.
    alignas(8) unsigned char buffer[sizeof(AudioBufferList)] = {};
    // The call may write to the size, so each row works on a copy of the constant table's value.
    std::uint32_t size = c.size;
    EXPECT_EQ(AudioObjectGetPropertyData(c.object, c.address, 0, nullptr, &size, buffer), c.expected) << c.what;
  }
  // The presence query must agree with the read: false for the property that failed above, true
  // for one that exists.
  EXPECT_FALSE(AudioObjectHasProperty(dev, &slay));
  EXPECT_TRUE(AudioObjectHasProperty(dev, &rate));
}

TEST_F(Hal, TranslatesProcessIDsToProcessObjects) {
  server().addOutputDevice();
  // Adding a source returns the process ID it plays under, which is what the translation below
  // takes.
  const std::int32_t source = server().addSource(simtest::rampSource(48000, 480));
  // The test's own process has an object too, although it plays nothing: it counts as a client of
  // the server.
  const AudioObjectID self = processObjectOf(::getpid());
  EXPECT_NE(self, 0u);
  EXPECT_EQ(processObjectOf(source), server().processObject(source));
  EXPECT_NE(processObjectOf(source), self);
  EXPECT_EQ(processObjectOf(1), 0u);  // not an audio process

  server().setClientProcessObjectVisible(false);
  // Starting at -1 makes the later 0 prove that the call succeeded. An unmatched process ID is
  // reported as object 0 with a success status, so callers have to check the object as well as the
  // status.
  OSStatus status = -1;
  EXPECT_EQ(processObjectOf(::getpid(), &status), 0u);
  EXPECT_EQ(status, 0);

  // The pid qualifier is required.
  const AudioObjectPropertyAddress a{kAudioHardwarePropertyTranslatePIDToProcessObject, kAudioObjectPropertyScopeGlobal, 0};
  AudioObjectID out = 0;
  std::uint32_t size = sizeof out;
  // Here the qualifier is null with size 0, and the missing input is reported as a size error.
  EXPECT_EQ(AudioObjectGetPropertyData(kAudioObjectSystemObject, &a, 0, nullptr, &size, &out),
            kAudioHardwareBadPropertySizeError);
}

TEST_F(Hal, StringOverridesTellANullReferenceFromAnEmptyString) {
  const AudioObjectID dev = server().addOutputDevice();
  // nullopt stands for a null reference and std::string() for a valid reference to no characters.
  // The device argument limits the first override to one object; the second is given without one
  // and still reaches this device.
  server().overrideStringProperty(kAudioObjectPropertyName, std::nullopt, dev);
  server().overrideStringProperty(kAudioDevicePropertyDeviceUID, std::string());
  Read name = readString(dev, kAudioObjectPropertyName);
  Read uid = readString(dev, kAudioDevicePropertyDeviceUID);
  // Both reads succeed, so the status cannot tell the two cases apart. A caller has to test
  // isNull() before it uses the text.
  EXPECT_EQ(name.status, 0);
  EXPECT_TRUE(name.text.isNull());
  EXPECT_EQ(uid.status, 0);
  EXPECT_FALSE(uid.text.isNull());
  EXPECT_TRUE(uid.text.str().empty());

  server().overrideFloat64Property(kAudioDevicePropertyNominalSampleRate, std::nan(""), dev);
  // NaN is not equal to itself, so only isnan can confirm it.
  EXPECT_TRUE(std::isnan(readF64(dev, kAudioDevicePropertyNominalSampleRate).f64));
  server().clearOverrides();
  // Clearing the overrides uncovers the device's own rate, which they hid but did not change.
  EXPECT_EQ(readF64(dev, kAudioDevicePropertyNominalSampleRate).f64, 48000.0);
}

TEST_F(Hal, TapsReportTheirFormatAndUID) {
  // The tap has no rate of its own in its description; the format read below carries this device's
  // 44100.
  server().addOutputDevice({.sampleRate = 44100});
  auto desc = CATapDescription::stereoGlobalTapButExcludeProcesses({});
  desc.name = "probe";
  desc.isPrivate = true;
  AudioObjectID tap = 0;
  ASSERT_EQ(AudioHardwareCreateProcessTap(desc, &tap), 0);

  AudioStreamBasicDescription f{};
  std::uint32_t size = sizeof f;
  const AudioObjectPropertyAddress tfmt{kAudioTapPropertyFormat, kAudioObjectPropertyScopeGlobal, 0};
  ASSERT_EQ(AudioObjectGetPropertyData(tap, &tfmt, 0, nullptr, &size, &f), 0);
  // The description is one 8-byte rate followed by eight 4-byte fields: 8 + 32 = 40.
  EXPECT_EQ(size, 40u);
  EXPECT_EQ(f.mSampleRate, 44100.0);
  EXPECT_EQ(f.mFormatID, kAudioFormatLinearPCM);
  EXPECT_TRUE(f.mFormatFlags & kAudioFormatFlagIsFloat);
  // With the non-interleaved flag clear, both channels share one buffer and alternate sample by
  // sample.
  EXPECT_FALSE(f.mFormatFlags & kAudioFormatFlagIsNonInterleaved);
  EXPECT_EQ(f.mChannelsPerFrame, 2u);
  EXPECT_EQ(f.mBitsPerChannel, 32u);
  EXPECT_EQ(readString(tap, kAudioTapPropertyUID).text.str(), desc.uuid);
  // A UUID in text form has 32 hex digits and 4 hyphens.
  EXPECT_EQ(desc.uuid.size(), 36u);
  EXPECT_EQ(desc.uuid.find_first_of("abcdef"), std::string::npos);  // upper case

  auto override = makeFloatStreamDescription(48000, 2, true);
  // The override contradicts itself on purpose, with float samples and 8-byte frames but 16 bits
  // per channel. It comes back as given, so tests can hand such a format to code that has to
  // reject it.
  override.mBitsPerChannel = 16;
  server().overrideTapFormat(override);
  // The tap already exists, so an override also changes what existing taps report.
  ASSERT_EQ(AudioObjectGetPropertyData(tap, &tfmt, 0, nullptr, &size, &f), 0);
  EXPECT_EQ(f.mBitsPerChannel, 16u);

  EXPECT_EQ(AudioHardwareDestroyProcessTap(tap), 0);
  // Destroying a tap retires its ID, so a second destroy finds no object.
  EXPECT_EQ(AudioHardwareDestroyProcessTap(tap), kAudioHardwareBadObjectError);
}

TEST_F(Hal, AggregateDescriptionsAreValidated) {
  server().addOutputDevice();
  AudioObjectID tap = 0;
  auto desc = CATapDescription::stereoGlobalTapButExcludeProcesses({});
  ASSERT_EQ(AudioHardwareCreateProcessTap(desc, &tap), 0);
  // The innermost pairs form one object and the braces around it make a list of one entry. With
  // one level fewer, "taps" would become an object and no longer be a list of taps.
  const nlohmann::json good = {{"name", "Capture"}, {"uid", "com.example.capture.1"}, {"private", true},
                               {"tapautostart", true}, {"taps", {{{"uid", desc.uuid}, {"drift", true}}}}};
  struct Case {
    const char* what;
    nlohmann::json description;
    OSStatus expected;
  };
  // Descriptions of the wrong shape give a parameter error. The last row is well formed but names
  // a tap that does not exist, which is a bad object instead.
  const Case cases[] = {
      {"not an object", nlohmann::json::array(), kAudio_ParamError},
      {"no uid", {{"name", "x"}}, kAudio_ParamError},
      {"empty uid", {{"uid", ""}}, kAudio_ParamError},
      {"private not a bool", {{"uid", "a"}, {"private", "yes"}}, kAudio_ParamError},
      {"taps not a list", {{"uid", "a"}, {"taps", "x"}}, kAudio_ParamError},
      {"unknown tap", {{"uid", "a"}, {"taps", {{{"uid", "nope"}}}}}, kAudioHardwareBadObjectError},
  };
  for (const Case& c : cases) {
    // The 5 must be replaced by 0 on every failure, as with tap creation.
    AudioObjectID dev = 5;
    EXPECT_EQ(AudioHardwareCreateAggregateDevice(c.description, &dev), c.expected) << c.what;
    EXPECT_EQ(dev, 0u) << c.what;
  }
  AudioObjectID dev = 0;
  ASSERT_EQ(AudioHardwareCreateAggregateDevice(good, &dev), 0);
  AudioObjectID again = 0;
  // The same description is valid a moment earlier, so what fails here is the UID, which must be
  // unique among existing aggregates.
  EXPECT_EQ(AudioHardwareCreateAggregateDevice(good, &again), kAudioHardwareIllegalOperationError);  // uid taken

  const auto aggs = server().aggregates();
  // One entry means that neither the refused rows nor the duplicate left a device behind.
  ASSERT_EQ(aggs.size(), 1u);
  EXPECT_EQ(aggs[0].name, "Capture");
  EXPECT_TRUE(aggs[0].isPrivate);
  EXPECT_TRUE(aggs[0].tapAutoStart);
  // An aggregate refers to its taps by UID string, not by the object ID that creation returned.
  EXPECT_EQ(aggs[0].tapUIDs, std::vector<std::string>{desc.uuid});
  EXPECT_EQ(readString(dev, kAudioDevicePropertyDeviceUID).text.str(), "com.example.capture.1");
  EXPECT_EQ(AudioHardwareDestroyAggregateDevice(dev), 0);
  EXPECT_EQ(AudioHardwareDestroyAggregateDevice(dev), kAudioHardwareBadObjectError);
}

TEST_F(Hal, FaultsFailTheTargetedCallOnceOrAlwaysAndAreLogged) {
  const AudioObjectID dev = server().addOutputDevice();
  // The selector narrows the fault, so a read of another property neither fails nor uses it up.
  server().failNext(Call::getPropertyData, kAudioHardwareUnspecifiedError, kAudioDevicePropertyNominalSampleRate);
  // No selector is given because tap creation has none. This fault stays until clearFaults().
  server().failAlways(Call::createProcessTap, kAudio_ParamError);

  EXPECT_EQ(readU32(dev, kAudioDevicePropertyDeviceIsAlive).status, 0);  // another selector
  EXPECT_EQ(readF64(dev, kAudioDevicePropertyNominalSampleRate).status, kAudioHardwareUnspecifiedError);
  EXPECT_EQ(readF64(dev, kAudioDevicePropertyNominalSampleRate).status, 0);  // once only
  AudioObjectID tap = 0;
  // Two rounds are needed to tell a lasting fault from one that fires once.
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(AudioHardwareCreateProcessTap(CATapDescription::stereoGlobalTapButExcludeProcesses({}), &tap), kAudio_ParamError);
  server().clearFaults();
  EXPECT_EQ(AudioHardwareCreateProcessTap(CATapDescription::stereoGlobalTapButExcludeProcesses({}), &tap), 0);

  const auto log = server().callLog();
  // The six entries are three property reads, two failed creations and one that worked. Calls on
  // the server object itself, such as adding the device or arming faults, are not logged.
  ASSERT_EQ(log.size(), 6u);
  EXPECT_EQ(log[0].selector, kAudioDevicePropertyDeviceIsAlive);
  EXPECT_EQ(log[1].status, kAudioHardwareUnspecifiedError);
  EXPECT_EQ(log[1].object, dev);
  // Indexes 0 to 2 are the reads, so 3 is the first failed creation and 5 the successful one.
  // Failed calls are logged with the status they returned.
  EXPECT_EQ(log[3].call, Call::createProcessTap);
  EXPECT_EQ(log[3].status, kAudio_ParamError);
  // A creation is logged with the ID of the object it made.
  EXPECT_EQ(log[5].object, tap);
  EXPECT_STREQ(simaudio::callName(log[5].call), "AudioHardwareCreateProcessTap");
}

TEST_F(Hal, RefusedPermissionFailsTapCreation) {
  server().addOutputDevice();
  server().setTapPermission(simaudio::TapPermission::refused);
  AudioObjectID tap = 3;
  EXPECT_EQ(AudioHardwareCreateProcessTap(CATapDescription::stereoGlobalTapButExcludeProcesses({}), &tap),
            kAudioDevicePermissionsError);
  EXPECT_EQ(tap, 0u);
  // Refusal happens before anything exists, so there is nothing for the caller to destroy.
  EXPECT_TRUE(server().taps().empty());
}

TEST_F(Hal, ListenersFireOnTheirQueueOncePerChangeUntilRemoved) {
  const AudioObjectID first = server().addOutputDevice();
  const AudioObjectID second = server().addOutputDevice({.sampleRate = 44100});
  // This executor holds its work until runPending(), so the test can look at the state before and
  // after delivery.
  dispatch::ManualExecutor queue;
  std::vector<std::string> seen;
  // Registers a block that records its tag and returns the address with the block, because removal
  // needs both. The tag is captured by value since the parameter is gone once listen returns,
  // whereas seen outlives the registrations' use.
  auto listen = [&](AudioObjectID obj, AudioObjectPropertySelector sel, AudioObjectPropertyScope scope, std::string tag) {
    auto block = makePropertyListenerBlock([&seen, tag](std::uint32_t n, const AudioObjectPropertyAddress*) {
      // One call may report several addresses, so the tag is added once per address and changes
      // delivered together are still counted singly.
      for (std::uint32_t i = 0; i < n; ++i) seen.push_back(tag);
    });
    const AudioObjectPropertyAddress a{sel, scope, 0};
    EXPECT_EQ(AudioObjectAddPropertyListenerBlock(obj, &a, &queue, block), 0);
    return std::make_pair(a, block);
  };
  auto dOut = listen(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice, kAudioObjectPropertyScopeGlobal, "dOut");
  // The result is dropped here and below because these listeners are never removed; the
  // registration alone keeps them firing.
  listen(first, kAudioDevicePropertyDeviceIsAlive, kAudioObjectPropertyScopeGlobal, "livn");
  listen(first, kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal, "nsrt");
  listen(first, kAudioDevicePropertyBufferFrameSize, kAudioObjectPropertyScopeGlobal, "fsiz");
  listen(first, kAudioDevicePropertyStreamConfiguration, kAudioObjectPropertyScopeOutput, "slay");
  EXPECT_EQ(server().listenerCount(), 5u);

  server().setNominalRate(first, 96000);
  server().setBufferFrames(first, 128);
  server().setStreamConfiguration(first, 6);
  server().setNominalRate(second, 48000);  // nobody listens to the second device
  EXPECT_TRUE(seen.empty());               // delivered on the queue, not on the driver's thread
  queue.runPending();
  // Three changes to the first device give three entries in the order they were made, and the
  // second device's change adds none.
  EXPECT_EQ(seen, (std::vector<std::string>{"nsrt", "fsiz", "slay"}));

  seen.clear();
  server().setAlive(first, false);  // the default moves to the second device
  queue.runPending();
  // One call causes two notifications: the device's own state first, then the default that moves
  // as a result.
  EXPECT_EQ(seen, (std::vector<std::string>{"livn", "dOut"}));
  EXPECT_EQ(readU32(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice).u32, second);

  // Removal matches the very block; another block for the same address is not removed.
  auto stranger = makePropertyListenerBlock([](std::uint32_t, const AudioObjectPropertyAddress*) {});
  EXPECT_NE(AudioObjectRemovePropertyListenerBlock(kAudioObjectSystemObject, &dOut.first, &queue, stranger), 0);
  EXPECT_EQ(AudioObjectRemovePropertyListenerBlock(kAudioObjectSystemObject, &dOut.first, &queue, dOut.second), 0);
  seen.clear();
  server().setDefaultOutput(first);  // not alive: ignored
  server().setAlive(first, true);
  // This request is accepted now that the device is alive, but the default-output listener is
  // gone, so it leaves no entry.
  server().setDefaultOutput(first);
  queue.runPending();
  // The one entry comes from setAlive(first, true). The device's other listeners remain registered
  // and stay silent because their properties did not change.
  EXPECT_EQ(seen, (std::vector<std::string>{"livn"}));
}

TEST_F(Hal, ListenerAddFailsForMissingPropertiesAndInjectedFaults) {
  const AudioObjectID dev = server().addOutputDevice({.hasStreamConfiguration = false});
  auto block = makePropertyListenerBlock([](std::uint32_t, const AudioObjectPropertyAddress*) {});
  const AudioObjectPropertyAddress slay{kAudioDevicePropertyStreamConfiguration, kAudioObjectPropertyScopeOutput, 0};
  const AudioObjectPropertyAddress nsrt{kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal, 0};
  EXPECT_EQ(AudioObjectAddPropertyListenerBlock(dev, &slay, nullptr, block), kAudioHardwareUnknownPropertyError);
  EXPECT_EQ(AudioObjectAddPropertyListenerBlock(4242, &nsrt, nullptr, block), kAudioHardwareBadObjectError);
  // The fault is armed only after the two refusals above, one of which uses the same selector, so
  // it is still unused when the otherwise valid call below needs it.
  server().failNext(Call::addPropertyListener, kAudioHardwareUnspecifiedError, kAudioDevicePropertyNominalSampleRate);
  EXPECT_EQ(AudioObjectAddPropertyListenerBlock(dev, &nsrt, nullptr, block), kAudioHardwareUnspecifiedError);
  // None of the three failed calls may leave a registration behind, or a block could fire that its
  // owner believes was never added.
  EXPECT_EQ(server().listenerCount(), 0u);
}

TEST_F(Hal, ListenersWithoutAQueueRunOnTheServersQueue) {
  const AudioObjectID dev = server().addOutputDevice();
  // The promise carries the thread ID across threads. It can be set only once, so a second
  // delivery would throw.
  std::promise<std::thread::id> ran;
  auto block = makePropertyListenerBlock([&](std::uint32_t, const AudioObjectPropertyAddress* a) {
    EXPECT_EQ(a->mSelector, kAudioDevicePropertyBufferFrameSize);
    ran.set_value(std::this_thread::get_id());
  });
  const AudioObjectPropertyAddress fsiz{kAudioDevicePropertyBufferFrameSize, kAudioObjectPropertyScopeGlobal, 0};
  ASSERT_EQ(AudioObjectAddPropertyListenerBlock(dev, &fsiz, nullptr, block), 0);
  server().setBufferFrames(dev, 64);
  // get() waits until the block has run, so no sleep is needed. A different thread ID shows that
  // the block did not run inside setBufferFrames().
  EXPECT_TRUE(ran.get_future().get() != std::this_thread::get_id());
  // Removal passes the same null queue as the add. It comes before the test returns because the
  // block refers to the promise on this stack.
  EXPECT_EQ(AudioObjectRemovePropertyListenerBlock(dev, &fsiz, nullptr, block), 0);
}

class HalTicks : public simtest::SimFixture {
 protected:
  HalTicks() : SimFixture(config()) {}
  // Static because it runs to produce the base class's argument, before any part of this object is
  // constructed.
  static simaudio::Server::Config config() {
    // The manual clock moves only when advanced, so the separate time readings in the test belong
    // to the same instant.
    auto c = manual();
    c.hostTicksPerSecond = 24'000'000;
    return c;
  }
};

TEST_F(HalTicks, HostTicksDifferFromNanosecondsAndConvertBothWays) {
  EXPECT_EQ(AudioGetHostClockFrequency(), 24e6);
  const std::uint64_t ns = server().hostNowNs();
  const std::uint64_t ticks = AudioGetCurrentHostTime();
  // At 24 MHz, 1000 ns are 24 ticks. Multiplying before dividing keeps the integer result from
  // losing the fraction too early.
  EXPECT_EQ(ticks, ns * 24 / 1000);
  // This needs a start time other than 0, the one instant at which both scales read the same.
  EXPECT_NE(ticks, ns);
  EXPECT_EQ(AudioConvertHostTimeToNanos(24'000'000), 1'000'000'000u);
  EXPECT_EQ(AudioConvertNanosToHostTime(1'000'000'000), 24'000'000u);
  server().advance(std::chrono::milliseconds(500));
  // 500 ms add exactly 12,000,000 ticks, so the advance brings no rounding of its own. A tick is
  // about 41.7 ns, and the exact match also needs the start time to survive the trip to ticks and
  // back, as multiples of 125 ns (3 ticks) do.
  EXPECT_EQ(AudioConvertHostTimeToNanos(AudioGetCurrentHostTime()), ns + 500'000'000u);
}
