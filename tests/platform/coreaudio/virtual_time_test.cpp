// The simulated server on a shared virtual-time driver: its IO cycles, a queue's timers and
// sleeping threads fire in one deadline order (IO first at equal deadlines), each on its own
// thread, and a listener posted from a driver call runs on a queue of the same driver.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "coreaudio/backend.h"
#include "coreaudio/hardware.h"
#include "dispatch/serial_queue.h"
#include "dispatch/virtual_time_driver.h"
#include "simaudio/server.h"

using namespace ca;
using namespace std::chrono_literals;
using ::testing::ElementsAreArray;

namespace {

struct Fired {
  long ms;
  std::string what;
  bool operator==(const Fired&) const = default;
};
void PrintTo(const Fired& f, std::ostream* os) { *os << f.ms << " ms " << f.what; }

struct Log {
  dispatch::VirtualTimeDriver& driver;
  dispatch::Instant start = driver.now();
  std::mutex mutex;
  std::vector<Fired> fired;
  void add(std::string what) {
    std::lock_guard lock(mutex);
    fired.push_back({static_cast<long>((driver.now() - start) / 1ms), std::move(what)});
  }
};

OSStatus cycleProc(AudioObjectID, const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp*, AudioBufferList*,
                   const AudioTimeStamp*, void* client) {
  static_cast<Log*>(client)->add("io");
  return 0;
}

}  // namespace

TEST(SharedVirtualTime, IOCyclesTimersAndSleepersFireInOneDeadlineOrder) {
  dispatch::VirtualTimeDriver driver;
  simaudio::Server::Config config;
  config.driver = &driver;
  auto server = simaudio::Server::create(config);
  BackendScope installed(server);
  EXPECT_EQ(server->clockMode(), simaudio::ClockMode::manual);
  EXPECT_EQ(AudioGetCurrentHostTime(), driver.manualClock().hostNowNs());

  Log log{driver};
  dispatch::SerialQueue queue("timers", dispatch::Priority::normal, driver);
  // 10 ms cycles (480 frames at 48 kHz), the first one due now.
  const AudioObjectID dev = server->addOutputDevice({.sampleRate = 48000, .bufferFrames = 480});
  AudioDeviceIOProcID proc = nullptr;
  ASSERT_EQ(AudioDeviceCreateIOProcID(dev, cycleProc, &log, &proc), 0);
  ASSERT_EQ(AudioDeviceStart(dev, proc), 0);
  queue.asyncAfter(5ms, [&] { log.add("timer"); });
  queue.asyncAfter(20ms, [&] { log.add("timer"); });
  std::thread sleeper([&] {
    driver.sleepFor(10ms);
    log.add("sleeper");
    driver.sleepFor(15ms);
    log.add("sleeper");
  });
  driver.awaitSleepers(1);
  server->advance(30ms);  // the server's advance is the driver's
  ASSERT_EQ(AudioDeviceStop(dev, proc), 0);
  sleeper.join();

  const std::vector<Fired> expected = {{0, "io"},  {5, "timer"}, {10, "io"},      {10, "sleeper"},
                                       {20, "io"}, {20, "timer"}, {25, "sleeper"}, {30, "io"}};
  std::lock_guard lock(log.mutex);
  EXPECT_THAT(log.fired, ElementsAreArray(expected));
}

TEST(SharedVirtualTime, ListenersOfDriverCallsRunBeforeTheNextAdvanceReturns) {
  dispatch::VirtualTimeDriver driver;
  simaudio::Server::Config config;
  config.driver = &driver;
  auto server = simaudio::Server::create(config);
  BackendScope installed(server);
  const AudioObjectID dev = server->addOutputDevice();
  dispatch::SerialQueue queue("listener", dispatch::Priority::normal, server->timeSource());
  std::atomic<int> calls{0};
  auto block = makePropertyListenerBlock([&](std::uint32_t, const AudioObjectPropertyAddress*) {
    std::this_thread::sleep_for(5ms);  // a slow listener is waited for, not raced
    calls.fetch_add(1);
  });
  const AudioObjectPropertyAddress rate{kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal,
                                        kAudioObjectPropertyElementMain};
  ASSERT_EQ(AudioObjectAddPropertyListenerBlock(dev, &rate, &queue, block), 0);
  server->setNominalRate(dev, 44100);
  server->advance(0ms);
  EXPECT_EQ(calls.load(), 1);
  ASSERT_EQ(AudioObjectRemovePropertyListenerBlock(dev, &rate, &queue, block), 0);
}
