// Setup's system-audio check on a private sound server, the way the application runs it: with
// no server it denies, and once the server runs (started after the app) the same backend grants,
// as a Live start would then succeed.
#include <gmock/gmock.h>

#include <atomic>
#include <optional>

#include "Audio/CoreAudioSystemAudioTapManager.h"
#include "Audio/MacSystemAudioPermissionProbe.h"
#include "Fakes/RecordingLiveTelemetry.h"
#include "dispatch/serial_queue.h"
#include "pulse_fixture.h"

namespace pulsetest {
namespace {

using marlo::LiveSystemAudioPermissionResult;

using PulseProbe = PulseFixture;

TEST_F(PulseProbe, DeniesWithoutASoundServerAndGrantsOnceItRunsWithoutANewBackend) {
  auto backend = connectBeforeServer();
  ASSERT_NE(backend, nullptr);

  dispatch::SerialQueue queue("probe");
  marlo::fakes::RecordingLiveTelemetry telemetry;
  marlo::MacSystemAudioPermissionProbe probe(std::make_shared<marlo::CoreAudioSystemAudioTapManager>(), queue, telemetry);
  const auto ask = [&] {
    std::atomic<int> answer{-1};
    probe.requestAccess([&answer](LiveSystemAudioPermissionResult r) { answer = static_cast<int>(r); });
    eventually([&] { return answer.load() >= 0; }, 40000ms);
    return answer.load();
  };

  EXPECT_EQ(ask(), static_cast<int>(LiveSystemAudioPermissionResult::denied));
  EXPECT_THAT(backend->failureCause(), ::testing::HasSubstr("cannot connect to the sound server"));

  std::string error;
  ASSERT_TRUE(server_->restart(&error)) << error;
  EXPECT_EQ(ask(), static_cast<int>(LiveSystemAudioPermissionResult::granted));
  EXPECT_TRUE(backend->connected());
  queue.sync([] {});
}

}  // namespace
}  // namespace pulsetest
