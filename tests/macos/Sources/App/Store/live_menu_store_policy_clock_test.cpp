// The daily analytics-policy resolution counts the time the machine spends suspended: the day
// is read on the continuous clock, not on the monotonic one that stops during a suspend.
#include "StoreFixture.h"

namespace marlo {
namespace {

using testing_support::StoreFixture;
using namespace std::chrono_literals;

using PolicyClock = StoreFixture;

TEST_F(PolicyClock, ASuspendCountsTowardTheDay) {
  makeStore();
  EXPECT_EQ(sharing->resolveCalls, 1);
  onMain([&] { sharing->answerResolutions(LiveAnalyticsPolicy::consentRequired); });

  main.advance(1h);
  main.manualClock().suspend(23h);  // the lid is closed for the rest of the day
  EXPECT_EQ(sharing->resolveCalls, 1);
  main.advance(dispatch::kContinuousSleepSlice);  // awake again: resolved within a slice
  EXPECT_EQ(sharing->resolveCalls, 2);
  onMain([&] { sharing->answerResolutions(LiveAnalyticsPolicy::consentRequired); });

  // Awake throughout: the day is a day of monotonic time again, not a slice less or more.
  main.advance(24h - 1ms);
  EXPECT_EQ(sharing->resolveCalls, 2);
  main.advance(1ms);
  EXPECT_EQ(sharing->resolveCalls, 3);
  onMain([&] { store->shutdown(nullptr); });
  main.advance(48h);
  EXPECT_EQ(main.pendingTimers(), 0u);
}

}  // namespace
}  // namespace marlo
