// UUIDs, process information and the notification center.
#include <gtest/gtest.h>

#include <set>

#include "dispatch/manual_executor.h"
#include "foundation/notification_center.h"
#include "foundation/process_info.h"
#include "foundation/uuid.h"

using foundation::Uuid;

// Covers three independent helpers: identifiers, facts about the process, and named notifications.
// Identifiers are checked by round trip through text and by their version bits. Process
// information is read through one shared object after the arguments have been captured.
// Notifications are posted to observers that differ in sender and executor, to show who is called,
// and whether at once or when the executor runs.
TEST(Uuid, FormatsUpperCaseAndParsesOnlyTheCanonicalForm) {
  const auto u = Uuid::parse("e621e1f8-c36c-495a-93fc-0c247a3e6e5f");
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->string(), "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
  EXPECT_EQ(Uuid::parse(u->string()), u);
  // In order: empty, no hyphens, one digit short, an underscore for the last hyphen, a letter that
  // is not hexadecimal, and one digit too many.
  for (const char* bad : {"", "E621E1F8C36C495A93FC0C247A3E6E5F", "E621E1F8-C36C-495A-93FC-0C247A3E6E5", "E621E1F8-C36C-495A-93FC_0C247A3E6E5F",
                          "G621E1F8-C36C-495A-93FC-0C247A3E6E5F", "E621E1F8-C36C-495A-93FC-0C247A3E6E5F0"}) {
    EXPECT_FALSE(Uuid::parse(bad).has_value()) << bad;
  }
  EXPECT_TRUE(Uuid().isNil());
}

TEST(Uuid, SourcesGiveVersion4AndSeededOnesRepeat) {
  foundation::RandomUuidSource random;
  foundation::SeededUuidSource a(7), sameSeed(7), otherSeed(8);
  std::set<Uuid> seen;
  for (int i = 0; i < 50; ++i) {
    const Uuid fromA = a.next();
    EXPECT_EQ(fromA, sameSeed.next());
    // Both seeded sources advance once per round, so the comparison is between values at the same
    // position in each sequence.
    EXPECT_NE(fromA, otherSeed.next());
    for (const Uuid& u : {random.next(), fromA}) {
      // The high half of byte 6 holds the version, as in 0x49, where the shift gives 4.
      EXPECT_EQ(u.bytes()[6] >> 4, 4) << u.string();
      // The top two bits of byte 8 must be binary 10, so the byte lies between 0x80 and 0xBF; 0x93
      // shifted by 6 gives 2.
      EXPECT_EQ(u.bytes()[8] >> 6, 2) << u.string();
      seen.insert(u);
    }
  }
  // Fifty rounds add two identifiers each, so 100 entries mean that none repeated.
  EXPECT_EQ(seen.size(), 100u);
}

TEST(ProcessInfo, KeepsCapturedArgumentsAndReadsTheMachine) {
  const char* argv[] = {"MarloLiveMacOS", "--model", "karaoke", "-platform", "offscreen"};
  foundation::ProcessInfo::captureArguments(5, argv);
  const auto& info = foundation::ProcessInfo::current();
  EXPECT_EQ(info.arguments(), (std::vector<std::string>{"MarloLiveMacOS", "--model", "karaoke", "-platform", "offscreen"}));
  argv[1] = "changed";  // a toolkit rewriting argv later changes nothing
  EXPECT_EQ(info.arguments()[1], "--model");

  EXPECT_GE(info.processorCount(), 1u);
  EXPECT_GE(info.activeProcessorCount(), 1u);
  EXPECT_GT(info.physicalMemory(), 0u);
  ASSERT_TRUE(info.executablePath().has_value());
  // Tied to the name of the test binary: renaming the build target breaks this check.
  EXPECT_EQ(info.executablePath()->filename(), "platform_foundation_test");
  ::setenv("PF_TEST_VALUE", "a=b", 1);
  // The variable was set after info was obtained, so the lookup has to see the environment as it
  // is now.
  EXPECT_EQ(info.environmentValue("PF_TEST_VALUE"), "a=b");
  EXPECT_EQ(info.environment().at("PF_TEST_VALUE"), "a=b");
  EXPECT_FALSE(info.environmentValue("PF_TEST_ABSENT_VALUE").has_value());
}

TEST(NotificationCenter, MatchesNameAndSenderAndDeliversWhereAsked) {
  foundation::NotificationCenter center;
  dispatch::ManualExecutor main;
  int engineA = 0, engineB = 0, anySender = 0, onMain = 0;
  int a = 0, b = 0;  // two senders, compared by address
  // The second argument limits the sender and the third picks the executor. Null means any sender
  // for the former and delivery inside post for the latter.
  const auto tA = center.addObserver("AVAudioEngineConfigurationChange", &a, nullptr, [&](const auto&) { ++engineA; });
  // Dropping the returned token does not end the observation; that takes removeObserver.
  center.addObserver("AVAudioEngineConfigurationChange", &b, nullptr, [&](const auto&) { ++engineB; });
  center.addObserver("AVAudioEngineConfigurationChange", nullptr, nullptr, [&](const auto& n) {
    ++anySender;
    EXPECT_EQ(n.userInfo.at("reason"), foundation::Value("route"));
  });
  center.addObserver("AVAudioEngineConfigurationChange", nullptr, &main, [&](const auto&) { ++onMain; });

  center.post({"AVAudioEngineConfigurationChange", &a, {{"reason", foundation::Value("route")}}});
  // The name differs, so not even the observers that accept any sender are called.
  center.post({"Other", &a, {}});
  EXPECT_EQ(engineA, 1);  // synchronous: already delivered
  EXPECT_EQ(engineB, 0);
  EXPECT_EQ(anySender, 1);
  EXPECT_EQ(onMain, 0);
  main.runPending();
  EXPECT_EQ(onMain, 1);

  center.removeObserver(tA);
  center.removeObserver(tA);  // a second removal is harmless
  center.post({"AVAudioEngineConfigurationChange", &a, {{"reason", foundation::Value("route")}}});
  EXPECT_EQ(engineA, 1);
  // Removing tA leaves the other observers of the same name in place.
  EXPECT_EQ(anySender, 2);
}

TEST(NotificationCenter, QueuedDeliveryOfARemovedObserverIsSkipped) {
  foundation::NotificationCenter center;
  dispatch::ManualExecutor main;
  int calls = 0;
  const auto t = center.addObserver("n", nullptr, &main, [&](const auto&) { ++calls; });
  center.post({"n", nullptr, {}});
  // Removed between the post and the executor's turn, so the queued delivery has to check again
  // before calling.
  center.removeObserver(t);
  main.runPending();
  EXPECT_EQ(calls, 0);
  // An observer may remove itself from inside its callback.
  foundation::ObserverToken self = 0;
  self = center.addObserver("n", nullptr, nullptr, [&](const auto&) {
    ++calls;
    center.removeObserver(self);
  });
  center.post({"n", nullptr, {}});
  // The first post already removed the observer, so this one finds nobody and the count stays at
  // 1.
  center.post({"n", nullptr, {}});
  EXPECT_EQ(calls, 1);
}
