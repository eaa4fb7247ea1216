// The analytics client against the loopback HTTPS server: what a batch carries, delivery and
// retries, the spool across clients, folders it refuses, and calls that must not wait.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "../foundation/test_dir.h"
#include "analytics/client.h"
#include "analytics/spool.h"
#include "loopback_https_server.h"

using namespace std::chrono;
using testing::ElementsAre;
using testing::UnorderedElementsAre;
using testsupport::Reply;

namespace {

// Waits for a condition that other threads bring about; fails the test past the deadline.
template <class Pred>
bool eventually(Pred pred, milliseconds limit = seconds(10)) {
  // Uses the steady clock, so a change of the system time cannot shorten or stretch the wait. The
  // condition is tried before the time is checked, so one that already holds returns true without
  // sleeping. Past the limit the result is false, and the caller's expectation reports it.
  const auto deadline = steady_clock::now() + limit;
  while (!pred()) {
    if (steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(milliseconds(5));
  }
  return true;
}

// Gives each test its own server, folder, log and wall clock. Clients are made in the test bodies,
// so they are gone before the server they talk to and the clock they point to.
class AnalyticsClientTest : public testing::Test {
 protected:
  testsupport::LoopbackHttpsServer server;
  TestDir dir;
  // Initialised from dir, so it has to stay declared after it.
  std::filesystem::path stateBase = dir.path() / "state";
  std::shared_ptr<foundation::RecordingLogSink> logs = std::make_shared<foundation::RecordingLogSink>();
  foundation::ManualWallClock wall;

  // The options shared by every client in these tests. The transport is told to accept the
  // loopback server's certificate through its CA file, whose path is copied into the factory. The
  // wall clock moves only when a test advances it, and the short first backoff keeps retries
  // quick.
  analytics::Client::Setup setup() {
    analytics::Client::Setup s;
    s.makeTransport = [ca = server.caFile()] { return std::make_unique<net::HttpsClient>(net::TlsOptions{ca}); };
    s.stateBase = stateBase;
    s.wallClock = &wall;
    s.initialBackoff = milliseconds(20);
    s.logSink = logs;
    return s;
  }
  // With flushAt at 1 each event goes out as a batch of its own. The tests pass 100 to keep events
  // in the queue until they call flush() themselves.
  analytics::Config config(std::size_t flushAt = 1) {
    analytics::Config c;
    c.apiKey = "phc_test_key";
    c.host = server.url("/ingest");
    c.flushAt = flushAt;
    return c;
  }
  // A client starts opted out and would ignore capture(), hence optIn(). The check is EXPECT_TRUE
  // because the fatal ASSERT macros cannot be used in a function that returns a value.
  std::unique_ptr<analytics::Client> started(analytics::Config c) {
    auto client = std::make_unique<analytics::Client>(setup());
    EXPECT_TRUE(client->setup(std::move(c)));
    client->optIn();
    return client;
  }
  std::filesystem::path spoolFolder() const { return stateBase / "marlo-live" / "analytics"; }
  // Counts what is on disk through a second Spool on the same folder, independently of what the
  // client reports. A missing folder counts as 0 without a Spool being opened on it.
  std::size_t spooledEvents() const {
    std::error_code ec;
    if (!std::filesystem::is_directory(spoolFolder(), ec)) return 0;
    return analytics::Spool(spoolFolder()).eventCount();
  }
  // One entry for each request in the order the server recorded them, including those it answered
  // with an error. A retried batch therefore appears twice.
  std::vector<nlohmann::json> batches() const {
    std::vector<nlohmann::json> out;
    for (const auto& r : server.requests()) out.push_back(nlohmann::json::parse(r.body));
    return out;
  }
  static std::vector<std::string> uuids(const nlohmann::json& body) {
    std::vector<std::string> out;
    for (const auto& e : body["batch"]) out.push_back(e["uuid"]);
    return out;
  }
};

}  // namespace

TEST_F(AnalyticsClientTest, BatchCarriesMergedPropertiesThatPassedTheHook) {
  std::vector<analytics::Properties> seen;
  // Two events make a batch. The one the hook drops must not count towards that, or the first
  // request would carry a single event.
  auto c = config(2);
  // Runs on the properties after merging: it sees the registered ones and the client's own as well
  // as the event's. It can refuse the event by returning nullopt or pass on a changed copy.
  c.beforeSend = [&](const std::string& name, const analytics::Properties& p) -> std::optional<analytics::Properties> {
    seen.push_back(p);
    if (name == "drop-me") return std::nullopt;
    auto kept = p;
    kept.erase("secret");
    return kept;
  };
  auto client = started(c);
  client->registerProperties({{"app", std::string("marlo_live_macos")}, {"$lib", std::string("mine")},
                              {"schema", std::int64_t{1}}});
  // These 1,500 ms are the 01.500 seconds in the timestamp expected below, which shows that events
  // are dated by the clock from setup().
  wall.advance(milliseconds(1'500));
  client->capture("drop-me", {{"a", true}});
  // Four edge cases in one event: a key that is also registered, one the hook removes, a number
  // JSON cannot express, and a text that ends in the middle of a UTF-8 character.
  client->capture("live:app_open", {{"schema", std::int64_t{2}},
                                    {"secret", std::string("x")},
                                    {"nan", std::nan("")},
                                    {"model", std::string("med\xc3")}});
  client->capture("live:session_start");
  ASSERT_TRUE(server.waitForRequests(1, seconds(10)));

  // Three calls for two delivered events, as the hook was also asked about the dropped one.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1].at("$lib"), analytics::Value(std::string("marlo-live-analytics")));  // the client's own wins
  EXPECT_EQ(seen[1].at("schema"), analytics::Value(std::int64_t{2}));                     // the event's own wins

  const auto request = server.requests().front();
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.path, "/ingest/v1/batch");
  EXPECT_EQ(request.header("Content-Type"), "application/json");
  const auto body = nlohmann::json::parse(request.body);
  std::vector<std::string> keys;
  for (const auto& [k, v] : body.items()) keys.push_back(k);
  EXPECT_THAT(keys, UnorderedElementsAre("api_key", "sent_at", "batch"));
  EXPECT_EQ(body["api_key"], "phc_test_key");
  ASSERT_EQ(body["batch"].size(), 2u);
  const auto& open = body["batch"][0];
  EXPECT_EQ(open["event"], "live:app_open");
  EXPECT_EQ(open["timestamp"], "2026-01-01T00:00:01.500Z");
  EXPECT_EQ(open["distinct_id"], client->distinctId());
  // A UUID in text form has 32 hexadecimal digits and 4 hyphens.
  EXPECT_EQ(open["uuid"].get<std::string>().size(), 36u);
  EXPECT_NE(open["uuid"], body["batch"][1]["uuid"]);
  // Compares the whole object, so an extra key fails too: "secret" and "nan" have to be absent.
  // The cut-off character arrives as U+FFFD, the bytes ef bf bd, and "schema" is the event's 2
  // instead of the registered 1.
  EXPECT_EQ(open["properties"],
            nlohmann::json({{"app", "marlo_live_macos"},
                            {"schema", 2},
                            {"model", "med\xef\xbf\xbd"},
                            {"$lib", "marlo-live-analytics"},
                            {"$lib_version", analytics::kLibraryVersion},
                            {"$is_identified", false},
                            {"$process_person_profile", false}}));
}

TEST_F(AnalyticsClientTest, NothingIsCapturedBeforeOptInOrArrivesAfterStop) {
  // The reply is held back for ten seconds, far longer than the test needs, so the first transfer
  // stays open until the client gives it up.
  server.setDefaultReply({200, {}, "", milliseconds(10'000)});
  auto client = std::make_unique<analytics::Client>(setup());
  ASSERT_TRUE(client->setup(config(100)));
  EXPECT_TRUE(client->isOptedOut());
  client->capture("live:app_open");
  EXPECT_EQ(client->queuedEventCount(), 0u);

  client->optIn();
  client->capture("live:session_start");
  client->flush();  // spooled, then sent: that transfer hangs
  ASSERT_TRUE(server.waitForRequests(1, seconds(10)));
  // With flushAt at 100 these five stay in memory while the flushed one lies in the spool, so the
  // steps below have to clear both places.
  for (int i = 0; i < 5; ++i) client->capture("live:session_end");
  EXPECT_EQ(client->queuedEventCount(), 5u);
  EXPECT_EQ(spooledEvents(), 1u);

  // What the facade's stop does.
  client->reset();
  client->optOut();
  client->close();
  client->capture("live:session_end");
  EXPECT_EQ(client->queuedEventCount(), 0u);
  EXPECT_EQ(spooledEvents(), 0u);
  client.reset();  // joins the worker: nothing can arrive after this
  // Still the one request from before the stop: neither the five queued events nor the late
  // capture caused another.
  EXPECT_EQ(server.requestCount(), 1u);
  EXPECT_EQ(spooledEvents(), 0u);
}

// The first reply is a 500 and the following ones are the server's default, so the same batch has
// to be sent exactly twice.
TEST_F(AnalyticsClientTest, FailedBatchIsRetriedFromTheSpoolAndDeliveredOnce) {
  server.enqueue({500, {}, "busy"});
  auto client = started(config(3));
  for (int i = 0; i < 3; ++i) client->capture("live:session_start", {{"n", std::int64_t{i}}});
  ASSERT_TRUE(server.waitForRequests(2, seconds(10)));
  const auto sent = batches();
  // The retry repeats the events' identifiers, which lets a receiver recognise a batch it has
  // already stored.
  EXPECT_EQ(uuids(sent[0]), uuids(sent[1]));
  const auto second = uuids(sent[1]);
  EXPECT_EQ(std::set<std::string>(second.begin(), second.end()).size(), 3u);
  // The server records a request before the client has handled the reply, so the spool may empty a
  // moment later. Hence the wait.
  EXPECT_TRUE(eventually([&] { return spooledEvents() == 0; }));
  EXPECT_EQ(server.requestCount(), 2u);
}

// Two batches of one event each. Had the refused one been kept, the second request could have
// carried n = 1 again.
TEST_F(AnalyticsClientTest, RejectedBatchIsDroppedNotRetried) {
  server.enqueue({400, {}, "bad"});
  auto client = started(config(1));
  client->capture("live:session_start", {{"n", std::int64_t{1}}});
  ASSERT_TRUE(server.waitForRequests(1, seconds(10)));
  client->capture("live:session_start", {{"n", std::int64_t{2}}});
  ASSERT_TRUE(server.waitForRequests(2, seconds(10)));
  const auto second = batches()[1]["batch"];
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0]["properties"]["n"], 2);
  EXPECT_EQ(spooledEvents(), 0u);
}

TEST_F(AnalyticsClientTest, TooManyRequestsWaitsForRetryAfter) {
  // Asks for a wait of one second, fifty times the first backoff of 20 ms, so the two cannot be
  // confused.
  server.enqueue({429, {{"Retry-After", "1"}}, ""});
  auto client = started(config(1));
  client->capture("live:session_start");
  ASSERT_TRUE(server.waitForRequests(1, seconds(10)));
  // Taken only after the wait has returned, a little after the request arrived. The limit of 900
  // ms instead of 1,000 allows for that delay.
  const auto first = steady_clock::now();
  ASSERT_TRUE(server.waitForRequests(2, seconds(10)));
  EXPECT_GE(steady_clock::now() - first, milliseconds(900));  // not the 20 ms backoff
}

TEST_F(AnalyticsClientTest, EventsCapturedWhileTheServerIsDownArriveFromTheNextClient) {
  std::string distinct;
  {
    // Starting a server and stopping it gives a port on which nothing listens, so connections fail
    // at once instead of hanging.
    testsupport::LoopbackHttpsServer down;
    down.stop();  // its port now refuses connections
    auto c = config(100);
    c.host = down.url("/ingest");
    auto client = started(c);
    for (int i = 0; i < 4; ++i) client->capture("live:session_start", {{"n", std::int64_t{i}}});
    client->flush();
    // Checked straight after flush(): the events have to be on disk by the time it returns,
    // whatever becomes of the transfer.
    EXPECT_EQ(spooledEvents(), 4u);
    distinct = client->distinctId();
  }
  EXPECT_EQ(spooledEvents(), 4u);
  // This client captures and flushes nothing. What it sends comes from the spool, in the order of
  // capture.
  auto client = started(config(100));
  ASSERT_TRUE(server.waitForRequests(1, seconds(10)));
  const auto body = batches().front();
  ASSERT_EQ(body["batch"].size(), 4u);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(body["batch"][i]["properties"]["n"], i);
    EXPECT_EQ(body["batch"][i]["distinct_id"], distinct);  // the anonymous id lives in the spool folder
  }
  EXPECT_TRUE(eventually([&] { return spooledEvents() == 0; }));
}

TEST_F(AnalyticsClientTest, ShutdownSpoolsTheQueueAndTheAbortedBatch) {
  server.setDefaultReply({200, {}, "", milliseconds(10'000)});
  auto client = started(config(2));
  client->capture("live:session_start", {{"n", std::int64_t{0}}});
  client->capture("live:session_start", {{"n", std::int64_t{1}}});
  ASSERT_TRUE(server.waitForRequests(1, seconds(10)));  // that batch now hangs
  client->capture("live:session_start", {{"n", std::int64_t{2}}});
  const auto start = steady_clock::now();
  client->shutdown(seconds(5));
  // Well below both the five seconds allowed and the ten the server holds its reply, so shutdown()
  // has to cut the transfer off and not wait for either.
  EXPECT_LT(steady_clock::now() - start, milliseconds(2'500));
  // Two events from the batch that was cut off and the one still in the queue.
  EXPECT_EQ(spooledEvents(), 3u);
}

// The counterpart of the shutdown test: close() gives events up in order to return quickly, and
// the wait for the worker thread is left to the destructor.
TEST_F(AnalyticsClientTest, CloseAgainstAHangingServerReturnsAtOnce) {
  server.setDefaultReply({200, {}, "", milliseconds(10'000)});
  auto client = started(config(1));
  client->capture("live:session_start");
  ASSERT_TRUE(server.waitForRequests(1, seconds(10)));
  auto start = steady_clock::now();
  client->flush();
  client->close();
  EXPECT_LT(steady_clock::now() - start, milliseconds(200));
  EXPECT_FALSE(client->isSetUp());
  start = steady_clock::now();
  EXPECT_TRUE(client->setup(config(1)));  // a new setup does not wait for the old worker either
  EXPECT_LT(steady_clock::now() - start, milliseconds(200));
  client->close();
  start = steady_clock::now();
  client.reset();  // joins: the abort ends the hanging transfer
  EXPECT_LT(steady_clock::now() - start, milliseconds(3'000));
  EXPECT_EQ(spooledEvents(), 0u);  // what close() cut off is dropped, not kept
}

TEST_F(AnalyticsClientTest, FullQueueDropsTheOldest) {
  auto c = config(100);
  // Of the events 0 to 4 the queue can hold three, so 0 and 1 make way for 3 and 4. With flushAt
  // at 100 nothing is sent before the counts are read.
  c.maxQueueSize = 3;
  auto client = started(c);
  for (int i = 0; i < 5; ++i) client->capture("live:session_start", {{"n", std::int64_t{i}}});
  EXPECT_EQ(client->queuedEventCount(), 3u);
  EXPECT_EQ(client->droppedEventCount(), 2u);
  client->flush();
  ASSERT_TRUE(server.waitForRequests(1, seconds(10)));
  std::vector<int> ns;
  const auto body = batches().front();
  for (const auto& e : body["batch"]) ns.push_back(e["properties"]["n"]);
  EXPECT_THAT(ns, ElementsAre(2, 3, 4));
}

TEST_F(AnalyticsClientTest, DamagedSpoolFileIsDeletedAndNeverSent) {
  // Made by hand because the files have to be there before the client starts. Both levels get mode
  // 0700, as a folder open to others would not be used.
  std::filesystem::create_directories(spoolFolder());
  ::chmod((stateBase / "marlo-live").c_str(), 0700);
  ::chmod(spoolFolder().c_str(), 0700);
  {
    analytics::Spool spool(spoolFolder());
    analytics::Event e{"00000000-0000-4000-8000-000000000001", "live:session_end",
                       "9e1f0c4a-1111-4222-8333-444455556666", wall.now(), {{"n", std::int64_t{1}}}};
    // An intact event beside the damaged file: its delivery shows that one bad file does not keep
    // the rest of the spool back.
    ASSERT_TRUE(spool.add({e}, spool.epoch()));
  }
  const auto good = analytics::encodeSpoolFile({{"00000000-0000-4000-8000-000000000002", "live:session_end",
                                                 "9e1f0c4a-1111-4222-8333-444455556666", wall.now(), {}}});
  // A valid file without its last two bytes, as a write that was interrupted might leave it.
  dir.write("state/marlo-live/analytics/0000000000000000-1.json", good.substr(0, good.size() - 2));
  auto client = started(config(100));
  ASSERT_TRUE(server.waitForRequests(1, seconds(10)));
  EXPECT_TRUE(eventually([&] { return spooledEvents() == 0; }));
  // Joins the worker, so the request count read next is final.
  client.reset();
  ASSERT_EQ(server.requestCount(), 1u);
  EXPECT_EQ(batches()[0]["batch"].size(), 1u);
  EXPECT_EQ(batches()[0]["batch"][0]["properties"]["n"], 1);
  EXPECT_FALSE(std::filesystem::exists(spoolFolder() / "0000000000000000-1.json"));
}

TEST_F(AnalyticsClientTest, DiscardDeletesWhatAnEarlierRunLeftAndMakesNoFolder) {
  // This client is never set up, so discarding has to work from the state base alone and must not
  // create the folders it looks for.
  analytics::Client unused(setup());
  unused.discardStoredEvents();
  EXPECT_FALSE(std::filesystem::exists(stateBase / "marlo-live"));

  {
    auto c = config(100);
    c.host = "https://127.0.0.1:9/";  // nothing listens: the events stay spooled
    auto client = started(c);
    client->capture("live:session_start");
    client->flush();
  }
  ASSERT_EQ(spooledEvents(), 1u);
  analytics::Client later(setup());
  later.discardStoredEvents();
  // The block above ended with one event on disk. A client that was not set up either has to
  // remove it, together with the anonymous id.
  EXPECT_EQ(spooledEvents(), 0u);
  EXPECT_FALSE(std::filesystem::exists(spoolFolder() / "distinct_id"));
}

TEST_F(AnalyticsClientTest, ResetForgetsTheSpoolAndTheAnonymousId) {
  auto client = started(config(100));
  client->capture("live:session_start");
  client->flush();
  client->close();
  // The id can still be read after close(); only reset() makes the client forget it.
  const auto before = client->distinctId();
  ASSERT_FALSE(before.empty());
  EXPECT_TRUE(std::filesystem::exists(spoolFolder() / "distinct_id"));
  client->reset();
  EXPECT_EQ(spooledEvents(), 0u);
  EXPECT_FALSE(std::filesystem::exists(spoolFolder() / "distinct_id"));
  ASSERT_TRUE(client->setup(config(100)));
  client->capture("live:session_start");
  // A new setup has to create a new id, so events from before and after the reset cannot be linked
  // through it.
  EXPECT_NE(client->distinctId(), before);
  EXPECT_FALSE(client->distinctId().empty());
}

TEST_F(AnalyticsClientTest, ASpoolFolderThatIsNotPrivateIsNeverUsed) {
  // Each case plants a folder the client must refuse and names the place that would hold files if
  // it used it all the same.
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> plant;  // given the state base
    std::filesystem::path written;                            // where nothing may appear
  };
  const Case cases[] = {
      {"a symbolic link",
       [](const std::filesystem::path& base) {
         std::filesystem::create_directories(base / "elsewhere");
         std::filesystem::create_directories(base / "marlo-live");
         ::chmod((base / "marlo-live").c_str(), 0700);
         // The folder has the right name but leads elsewhere, so the test looks for files in the
         // link's target.
         std::filesystem::create_directory_symlink(base / "elsewhere", base / "marlo-live" / "analytics");
       },
       "elsewhere"},
      {"open to the group",
       [](const std::filesystem::path& base) {
         std::filesystem::create_directories(base / "marlo-live" / "analytics");
         ::chmod((base / "marlo-live").c_str(), 0700);
         ::chmod((base / "marlo-live" / "analytics").c_str(), 0770);
       },
       "marlo-live/analytics"},
      {"another user's",
       [](const std::filesystem::path& base) {
         std::filesystem::create_directories(base / "marlo-live" / "analytics");
         ::chmod((base / "marlo-live").c_str(), 0700);
         ::chmod((base / "marlo-live" / "analytics").c_str(), 0700);
         if (::geteuid() == 0) {
           EXPECT_EQ(::chown((base / "marlo-live" / "analytics").c_str(), 65534, 65534), 0);
         }
       },
       "marlo-live/analytics"},
  };
  std::size_t expected = 0;
  for (const auto& c : cases) {
    // Without root the folder would belong to the user running the test, which is the normal case,
    // and the client would be right to use it.
    if (std::string(c.name) == "another user's" && ::geteuid() != 0) continue;  // needs root to plant
    TestDir base;
    c.plant(base.path());
    auto s = setup();
    s.stateBase = base.path();
    analytics::Client client(s);
    ASSERT_TRUE(client.setup(config(100))) << c.name;
    client.optIn();
    client.capture("live:session_start");
    client.flush();
    EXPECT_FALSE(client.spoolFolder()) << c.name;
    EXPECT_TRUE(std::filesystem::is_empty(base.path() / c.written)) << c.name;
    // One server serves all the cases and its count keeps growing, so the expected number grows
    // with each case that runs. A skipped case adds nothing.
    EXPECT_TRUE(server.waitForRequests(++expected, seconds(10))) << c.name << ": memory only still delivers";
  }
  const auto messages = logs->messages();
  EXPECT_TRUE(std::any_of(messages.begin(), messages.end(),
                          [](const std::string& m) { return m.find("state=memory-only") != std::string::npos; }));
}

TEST_F(AnalyticsClientTest, RefusesHostsItMayNotReach) {
  analytics::Client client(setup());
  // Plain HTTP, an address without a scheme, an empty one and another protocol. setup() has to
  // refuse each of them and leave the client not set up.
  for (const char* host : {"http://127.0.0.1:9/", "127.0.0.1:9", "", "ftp://127.0.0.1/"}) {
    auto c = config();
    c.host = host;
    EXPECT_FALSE(client.setup(c)) << host;
  }
  EXPECT_FALSE(client.isSetUp());
  // A refused configuration still contains the API key, so the messages about it are searched to
  // make sure that the key is not logged.
  for (const auto& m : logs->messages()) EXPECT_EQ(m.find("phc_test_key"), std::string::npos) << m;
}
