// The analytics facade under the consent store, over a spool an earlier run left on disk: a
// client that refuses its setup leaves nothing collecting, and a declined choice deletes the
// spool and the anonymous id while a pending one keeps them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../../../platform/foundation/test_dir.h"
#include "Analytics/LiveAnalytics.h"
#include "Stores/LiveAnalyticsSharingStore.h"
#include "analytics/spool.h"
#include "dispatch/manual_executor.h"
#include "foundation/files.h"

using namespace marlo;
using foundation::Dictionary;

namespace {

// Runs the sharing store, the facade and a real analytics client together over a spool folder
// filled beforehand. The store reads the stored choice and calls the facade through closures for
// start, stop and discard; the facade builds its client through makeClient and discards through
// the real client, which works on the spool. Each case gets its own folder, client and in-memory
// defaults. Calls to the store and facade that change state are posted to the manual executor and
// take effect when it is run.
const char* const kDistinctId = "9e1f0c4a-1111-4222-8333-444455556666";

Dictionary validInfo() {
  return {{"AnalyticsEnabled", true},
          {"AnalyticsAPIKey", "phc_info"},
          {"AnalyticsHost", "https://127.0.0.1:9"},
          {"CFBundleShortVersionString", "1.4.0"},
          {"CFBundleVersion", "140"}};
}

class FakeClient final : public LiveAnalyticsClient {
 public:
  // An empty optional means the setup was accepted; a text is the reason the facade logs.
  explicit FakeClient(std::optional<std::string> refusal) : refusal_(std::move(refusal)) {}
  void capture(const LiveAnalyticsEvent&) override { ++captured; }
  void resumeCollection() override {}
  void stopCollection() override {}
  void flush() override {}
  std::optional<std::string> setupRefusal() const override { return refusal_; }
  // Static because the facade owns the client and the test keeps no handle to it. It therefore has
  // to be zeroed for each case.
  static inline int captured = 0;

 private:
  std::optional<std::string> refusal_;
};

// One batch and the anonymous id, as a run that could not send them leaves them.
std::filesystem::path leaveSpool(const std::filesystem::path& stateBase) {
  // The subfolder has to be the one the client uses below the same stateBase, or the file counts
  // would say nothing about the client.
  const auto folder = foundation::makePrivateFolder(stateBase, "marlo-live/analytics");
  EXPECT_TRUE(folder);
  // Local to this function, so it is gone before the test builds its client over the same folder.
  analytics::Spool spool(*folder);
  const analytics::Event event{"00000000-0000-4000-8000-000000000001", "live:session_start", kDistinctId,
                               analytics::WallTime(std::chrono::milliseconds(1'767'225'600'000)), {}};
  EXPECT_TRUE(spool.add({event}, spool.epoch()));
  EXPECT_TRUE(spool.writeDistinctId(kDistinctId));
  return *folder;
}

// Does not descend into subfolders. The spool left above counts as 2: the batch and the anonymous
// id.
std::size_t filesIn(const std::filesystem::path& folder) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(folder)) ++n;
  return n;
}

}  // namespace

TEST(LiveAnalyticsConsent, RefusedSetupAndDeclinedChoiceOverASpoolLeftByAnEarlierRun) {
  enum class Back { accepting, refusing, realAlreadySetUp };
  struct Case {
    const char* name;
    const char* stored;  // the stored choice; nullptr: none
    Back back;
    bool started, collecting;
    const char* refusal;  // the reason logged once; nullptr: no refusal line
    bool spoolKept;
  };
  const Case cases[] = {
      {"allowed, the client refuses its setup", "allowed", Back::refusing, false, false, "client-refused-host", true},
      {"allowed, a setup of the client is already active", "allowed", Back::realAlreadySetUp, false, false,
       "client-already-set-up", true},
      {"allowed", "allowed", Back::accepting, true, true, nullptr, true},
      {"declined", "declined", Back::accepting, false, false, nullptr, false},
      {"undecided: the policy may still allow it", nullptr, Back::accepting, false, false, nullptr, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestDir dir;
    const auto spoolFolder = leaveSpool(dir.path());
    analytics::Client::Setup setup;
    setup.stateBase = dir.path();
    setup.logSink = std::make_shared<foundation::RecordingLogSink>();
    // Declared before the facade, whose client and discard closure refer to it, so it is destroyed
    // after them.
    analytics::Client sdk(setup);
    // Taking the only setup here, with another configuration, makes the facade's own attempt the
    // second one, which is refused.
    if (c.back == Back::realAlreadySetUp) {
      analytics::Config other;
      other.host = "https://127.0.0.1:9";
      ASSERT_TRUE(sdk.setup(other));
    }

    dispatch::ManualExecutor main;
    LiveAnalytics::Inputs in;
    in.arguments = {"MarloLiveMacOS"};
    in.hardwareProfile = [] { return LiveHardwareProfile{"x86_64", "intel", "core_i7", 8, 24}; };
    int made = 0;
    // The count shows whether a refused client is kept or a new one is built on the next try.
    in.makeClient = [&](const LiveAnalyticsConfiguration& configuration) -> std::unique_ptr<LiveAnalyticsClient> {
      ++made;
      if (c.back == Back::realAlreadySetUp) return std::make_unique<SDKLiveAnalyticsClient>(configuration, sdk);
      return std::make_unique<FakeClient>(c.back == Back::refusing ? std::optional<std::string>("client-refused-host")
                                                                   : std::nullopt);
    };
    in.discardStoredEvents = [&] { sdk.discardStoredEvents(); };
    auto log = std::make_shared<foundation::RecordingLogSink>();
    in.logSink = log;
    LiveAnalytics facade(main, std::move(in));

    auto defaults = foundation::UserDefaults::inMemory();
    // With no stored choice the key stays absent, which is the undecided case and not the same as
    // declined.
    if (c.stored) defaults->set(LiveAnalyticsSharingStore::kChoiceKey, std::string(c.stored));
    const auto info = validInfo();
    std::unique_ptr<LiveAnalyticsSharingStore> store;
    FakeClient::captured = 0;
    // Building the store is enough to act on the stored choice: "allowed" reaches the start
    // closure and "declined" the discard closure. Nothing happens until runPending.
    main.post([&] {
      store = std::make_unique<LiveAnalyticsSharingStore>(
          main, *defaults, nullptr, [&] {
            facade.start(&info, *defaults);
            // Reports the real outcome back, so a refused start leaves the store showing sharing
            // as off even though the choice is "allowed".
            return facade.isCollectionEnabled();
          },
          [&] { facade.stop(); },
          [&] { facade.discardStoredEvents(); });
    });
    main.runPending();

    EXPECT_EQ(facade.isStarted(), c.started);
    EXPECT_EQ(facade.isCollectionEnabled(), c.collecting);
    EXPECT_EQ(store->isCollectionEnabled(), c.collecting);  // what the settings show is what happens
    std::vector<std::string> refusals;
    for (const auto& m : log->messages())
      if (m.find("state=refused") != std::string::npos) refusals.push_back(m);
    if (c.refusal) {
      EXPECT_THAT(refusals, testing::ElementsAre(testing::HasSubstr(std::string("reason=") + c.refusal)));
      EXPECT_EQ(FakeClient::captured, 0);                       // no first open from a refused client
      // The flag stays unset, so a later start that succeeds can still count as the first open.
      EXPECT_FALSE(defaults->boolean(LiveAnalytics::kHasOpenedKey));
      // The user turning sharing on tries again, and so does the next launch.
      main.post([&] { store->setSharingEnabled(true); });
      main.runPending();
      // The refused client was not reused: the second start built another, and was refused again.
      EXPECT_EQ(made, 2);
      EXPECT_FALSE(facade.isCollectionEnabled());
      EXPECT_FALSE(store->isCollectionEnabled());
      main.post([&] {
        // A new store over the same defaults and facade plays the next launch. It is built before
        // the assignment destroys the old one.
        store = std::make_unique<LiveAnalyticsSharingStore>(
            main, *defaults, nullptr,
            [&] {
              facade.start(&info, *defaults);
              return facade.isCollectionEnabled();
            },
            [&] { facade.stop(); }, [&] { facade.discardStoredEvents(); });
      });
      main.runPending();
      EXPECT_EQ(made, 3);
      EXPECT_FALSE(store->isCollectionEnabled());
    } else {
      EXPECT_THAT(refusals, testing::IsEmpty());
    }
    // Two files are the untouched batch and id. A refusal or an undecided choice keeps both; only
    // the declined case empties the folder.
    EXPECT_EQ(filesIn(spoolFolder), c.spoolKept ? 2u : 0u);
  }
}
