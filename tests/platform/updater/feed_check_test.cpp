// The feed check against a loopback HTTPS server: the outcomes of one check, and the feed
// updater's session from the user's request to its end.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "dispatch/background_runner.h"
#include "dispatch/manual_executor.h"
#include "feed_signer.h"
#include "loopback_https_server.h"
#include "updater/feed_updater.h"

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using testing::ElementsAre;
using testing::HasSubstr;
using testsupport::RecordedRequest;
using testsupport::Reply;
using updater::CheckOutcome;

namespace {

// Builds the feed's JSON by plain concatenation with no escaping, so a quote or backslash in an
// argument would break the document. feedFor("1.5") yields an object with version "1.5" and the
// default release page.
std::string feedFor(const std::string& version, const std::string& page = "https://marlo.example/live/release") {
  return R"({"version": ")" + version + R"(", "releasePage": ")" + page + R"("})";
}

// Notes what the updater asks to show and keeps the completion instead of calling it. A session
// therefore stays open until the test calls answerFound or answer, which lets the test look at the
// state in between.
class ScriptedUserDriver final : public updater::UserDriver {
 public:
  void showUpdateFound(const updater::UpdateItem& item, const std::string& current,
                       std::function<void(updater::UpdateChoice)> done) override {
    calls.push_back("found " + item.version + " over " + current);
    // A later call replaces the kept completion, so a test has to answer one session before it
    // starts the next.
    answerFound = std::move(done);
  }
  void showUpToDate(const std::string& current, std::function<void()> done) override {
    calls.push_back("up-to-date " + current);
    answer = std::move(done);
  }
  void showCheckFailed(std::function<void()> done) override {
    calls.push_back("failed");
    answer = std::move(done);
  }
  std::vector<std::string> calls;
  std::function<void(updater::UpdateChoice)> answerFound;
  // Shared by the up-to-date and the failed box; the last entry in calls tells which of the two it
  // belongs to.
  std::function<void()> answer;
};

// Logs the session's events in the order they arrive. The suffix "user" or "scheduled" comes from
// state.userInitiated, so a test can tell who asked for the check.
class RecordingDriverDelegate final : public updater::UserDriverDelegate {
 public:
  void willShowUpdate(const updater::UpdateItem& item, updater::UserUpdateState state) override {
    events.push_back("show " + item.version + (state.userInitiated ? " user" : " scheduled"));
  }
  void willFinishUpdateSession() override { events.push_back("finish"); }
  std::vector<std::string> events;
};

// Holds a loopback server, a signing key, a client and a configuration that fit together: the
// configuration carries the signer's public key and the server's URLs. A test picks what the
// server answers with serve(), then runs check() or an updater against it.
class FeedCheckTest : public testing::Test {
 protected:
  FeedCheckTest() {
    config.feedURL = server.url("/live/feed.json");
    config.signatureURL = config.feedURL + ".sig";
    config.publicKey = *updater::decodePublicKey(signer.publicKeyBase64());
    config.currentVersion = *updater::Version::parse("1.4.2");
  }

  // Serves `feed` signed by `signatureOf` (the signer's own signature of the feed by default).
  void serve(const std::string& feed, std::optional<std::string> signature = std::nullopt, milliseconds delay = 0ms) {
    // A given signature is served unchanged, even when it is not base64, which is how the tests
    // produce a bad one. The handler captures its values by copy because it is called after
    // serve() has returned. The delay holds back the feed's answer, not the signature's.
    const std::string sig = signature ? *signature : signer.sign(feed);
    server.setHandler([feed, sig, delay](const RecordedRequest& r) {
      if (r.path == "/live/feed.json") return Reply{200, {}, feed, delay};
      if (r.path == "/live/feed.json.sig") return Reply{200, {}, sig};
      return Reply{404};
    });
  }

  // Runs one whole check on the calling thread and returns its outcome, so no executor or runner
  // is involved here.
  CheckOutcome check(milliseconds timeout = 5s) { return updater::checkFeed(config, client, timeout); }

  testsupport::LoopbackHttpsServer server;
  testsupport::FeedSigner signer;
  // Must stay declared after server: members are initialised in declaration order, and this
  // initialiser already calls server.caFile().
  net::HttpsClient client{net::TlsOptions{server.caFile()}};
  updater::FeedConfiguration config;
};

}  // namespace

TEST_F(FeedCheckTest, OutcomesOfOneCheck) {
  // Signs the same feed text with a different key, so the "bad signature" row differs from a good
  // one in nothing but the key.
  testsupport::FeedSigner stranger;
  const struct {
    const char* name;
    std::string feed;
    std::optional<std::string> signature;
    CheckOutcome::Kind kind;
    const char* reason;
  } cases[] = {
      {"newer", feedFor("1.10"), std::nullopt, CheckOutcome::Kind::updateFound, ""},
      {"same", feedFor("1.4.2.0"), std::nullopt, CheckOutcome::Kind::upToDate, ""},
      {"older: no downgrade", feedFor("1.3.9"), std::nullopt, CheckOutcome::Kind::upToDate, ""},
      {"bad signature", feedFor("9"), stranger.sign(feedFor("9")), CheckOutcome::Kind::failed,
       "bad-signature: the signature does not match"},
      {"malformed", "{\"version\": 9}", std::nullopt, CheckOutcome::Kind::failed, "malformed: version"},
      {"plain-http release page", feedFor("9", "http://marlo.example/x"), std::nullopt, CheckOutcome::Kind::failed,
       "malformed: releasePage"},
  };
  for (const auto& c : cases) {
    serve(c.feed, c.signature);
    const auto outcome = check();
    EXPECT_EQ(outcome.kind, c.kind) << c.name << ": " << outcome.reason;
    // An empty expected reason matches any text, so for the rows that do not fail this line checks
    // nothing.
    EXPECT_THAT(outcome.reason, HasSubstr(c.reason)) << c.name;
    if (c.kind == CheckOutcome::Kind::updateFound) {
      EXPECT_EQ(outcome.item, (updater::UpdateItem{"1.10", "https://marlo.example/live/release"}));
    }
  }
  // Both files were asked for, without a cached copy.
  const auto requests = server.requests();
  // The server's log covers the whole table, and its first two entries come from the first row.
  // The assertion has to stop the test before the indexing below if fewer arrived.
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/live/feed.json");
  EXPECT_EQ(requests[1].path, "/live/feed.json.sig");
  EXPECT_EQ(requests[0].header("cache-control"), "no-cache");
}

TEST_F(FeedCheckTest, FailuresOfTheExchange) {
  // The feed arrives and its signature does not. The reason starts with the name of the file that
  // failed, so the two fetches can be told apart.
  server.setHandler([](const RecordedRequest& r) { return r.path == "/live/feed.json" ? Reply{200, {}, feedFor("9")} : Reply{404}; });
  EXPECT_THAT(check().reason, HasSubstr("signature: status 404"));

  // Both paths answer 503, and the reason names the feed because it is fetched first.
  server.setHandler([](const RecordedRequest&) { return Reply{503}; });
  EXPECT_THAT(check().reason, HasSubstr("feed: status 503"));

  // One byte above the limit. The blanks are no JSON either, so the expected reason shows that the
  // size is what stops the check.
  serve(std::string(updater::kMaxFeedBytes + 1, ' '));
  EXPECT_THAT(check().reason, HasSubstr("feed: the answer is larger than"));

  // A server that answers too late: the check gives up at its time-out.
  serve(feedFor("9"), std::nullopt, 5s);
  const auto started = std::chrono::steady_clock::now();
  // The server holds the feed back for 5 s while the check may take 300 ms. The 3 s bound below
  // leaves room for a slow machine and still fails if the check waits for the answer.
  const auto late = check(300ms);
  EXPECT_EQ(late.kind, CheckOutcome::Kind::failed);
  EXPECT_THAT(late.reason, HasSubstr("feed: timeout"));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
}

// Drives sessions by hand on one thread. checkForUpdates() queues the fetch, runner.runAll()
// performs it and posts the result, and main.runPending() delivers that result to the driver.
// Leaving out a step or swapping two would leave the driver without a call.
TEST_F(FeedCheckTest, UpdaterSessionFromRequestToEnd) {
  dispatch::ManualExecutor main;
  dispatch::DeferredRunner runner;
  auto driver = std::make_shared<ScriptedUserDriver>();
  RecordingDriverDelegate delegate;
  std::vector<std::string> opened;
  updater::FeedUpdater::Options options;
  options.makeTransport = [ca = server.caFile()] { return std::make_unique<net::HttpsClient>(net::TlsOptions{ca}); };
  // The updater gets a plain pointer, so the runner has to outlive it; it is declared earlier and
  // so destroyed later.
  options.runner = &runner;
  updater::FeedUpdater updater(config, driver, delegate, [&](const std::string& url) { opened.push_back(url); }, main,
                               options);

  EXPECT_FALSE(updater.canCheckForUpdates());  // not started
  updater.checkForUpdates();
  // A request before start() is dropped, not saved up: no fetch was queued.
  EXPECT_TRUE(runner.pending().empty());
  updater.start();
  ASSERT_TRUE(updater.canCheckForUpdates());

  // An update: offered, the release page opened on the user's word, then the session ends.
  serve(feedFor("1.5"));
  updater.checkForUpdates();
  EXPECT_FALSE(updater.canCheckForUpdates());
  updater.checkForUpdates();  // ignored while a session runs
  // One job, although checkForUpdates() was called twice since start().
  EXPECT_EQ(runner.runAll(), 1u);
  main.runPending();
  EXPECT_THAT(delegate.events, ElementsAre("show 1.5 user"));
  EXPECT_THAT(driver->calls, ElementsAre("found 1.5 over 1.4.2"));
  // Delivering the result does not end the session; it waits for the user's answer, which the
  // driver still holds.
  EXPECT_FALSE(updater.canCheckForUpdates());
  // The page is opened and the session ended inside this call, so main needs no further run before
  // the checks below.
  driver->answerFound(updater::UpdateChoice::openReleasePage);
  EXPECT_THAT(opened, ElementsAre("https://marlo.example/live/release"));
  EXPECT_THAT(delegate.events, ElementsAre("show 1.5 user", "finish"));
  EXPECT_TRUE(updater.canCheckForUpdates());

  // "Later" opens nothing; up to date and failed checks end their sessions too.
  updater.checkForUpdates();
  // The server still offers 1.5, so the driver is shown the same update a second time.
  runner.runAll();
  main.runPending();
  driver->answerFound(updater::UpdateChoice::later);
  serve(feedFor("1.4.2"));
  updater.checkForUpdates();
  runner.runAll();
  main.runPending();
  driver->answer();
  // The feed itself offers an update, but its signature is unusable, so the driver hears of a
  // failure and not of 1.5.
  serve(feedFor("1.5"), "bad");
  updater.checkForUpdates();
  runner.runAll();
  main.runPending();
  driver->answer();
  EXPECT_THAT(opened, ElementsAre("https://marlo.example/live/release"));
  EXPECT_THAT(driver->calls, ElementsAre("found 1.5 over 1.4.2", "found 1.5 over 1.4.2", "up-to-date 1.4.2", "failed"));
  // Four sessions give four "finish" entries but two "show" entries, as the delegate is told of a
  // coming display just for a found update.
  EXPECT_THAT(delegate.events, ElementsAre("show 1.5 user", "finish", "show 1.5 user", "finish", "finish", "finish"));
  EXPECT_TRUE(updater.canCheckForUpdates());
}

TEST_F(FeedCheckTest, AGoneUpdaterHearsNothing) {
  dispatch::ManualExecutor main;
  dispatch::DeferredRunner runner;
  auto driver = std::make_shared<ScriptedUserDriver>();
  RecordingDriverDelegate delegate;
  updater::FeedUpdater::Options options;
  options.makeTransport = [ca = server.caFile()] { return std::make_unique<net::HttpsClient>(net::TlsOptions{ca}); };
  options.runner = &runner;
  serve(feedFor("1.5"));
  {
    // The inner scope destroys the updater between the posting of the result and its delivery. The
    // driver and the delegate live on outside it and would record a late call.
    updater::FeedUpdater updater(config, driver, delegate, {}, main, options);
    updater.start();
    updater.checkForUpdates();
    runner.runAll();  // the result is posted...
  }
  main.runPending();  // ...and finds the updater gone
  EXPECT_TRUE(driver->calls.empty());
  EXPECT_TRUE(delegate.events.empty());
}

// No runner is set here, so the fetch runs on the updater's own worker thread and the destructor
// has to deal with a request that is really under way.
TEST_F(FeedCheckTest, AbortsAFetchInFlightWhenDestroyed) {
  dispatch::ManualExecutor main;
  auto driver = std::make_shared<ScriptedUserDriver>();
  RecordingDriverDelegate delegate;
  updater::FeedUpdater::Options options;
  options.makeTransport = [ca = server.caFile()] { return std::make_unique<net::HttpsClient>(net::TlsOptions{ca}); };
  serve(feedFor("1.5"), std::nullopt, 30s);
  const auto started = std::chrono::steady_clock::now();
  {
    updater::FeedUpdater updater(config, driver, delegate, {}, main, options);
    updater.start();
    updater.checkForUpdates();
    // Without this wait the updater could be gone before the request left, and the abort of a
    // running fetch would go untested.
    ASSERT_TRUE(server.waitForRequests(1, 5s));
  }  // joins its worker, which gives up on the abort flag
  // The server would answer after 30 s, so staying below 5 s shows that the destructor did not sit
  // the delay out.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  // An aborted fetch posts no result to the main executor.
  EXPECT_EQ(main.pendingPosts(), 0u);
}

TEST(StandardUpdaterController, WithoutAFeedTheUpdaterCannotCheck) {
  dispatch::ManualExecutor main;
  RecordingDriverDelegate delegate;
  // A version but neither feed URL nor key: the controller then has no feed updater, yet updater()
  // still returns an object that can be asked and says no.
  const foundation::Dictionary shipped = {{"CFBundleShortVersionString", "1.4.2"}};
  updater::StandardUpdaterController controller(&shipped, std::make_shared<ScriptedUserDriver>(), delegate, {}, main);
  controller.start();
  EXPECT_EQ(controller.feedUpdater(), nullptr);
  EXPECT_FALSE(controller.updater()->canCheckForUpdates());

  testsupport::FeedSigner signer;
  const foundation::Dictionary packaged = {{"CFBundleShortVersionString", "1.4.2"},
                                           {updater::kFeedURLInfoKey, "https://127.0.0.1:9/feed.json"},
                                           {updater::kFeedPublicKeyInfoKey, signer.publicKeyBase64()}};
  updater::StandardUpdaterController configured(&packaged, std::make_shared<ScriptedUserDriver>(), delegate, {}, main);
  // A complete configuration is not enough; checking becomes possible after start(). No request is
  // made in this test, so nothing needs to answer at the feed's URL.
  EXPECT_FALSE(configured.updater()->canCheckForUpdates());
  configured.start();
  ASSERT_NE(configured.feedUpdater(), nullptr);
  EXPECT_TRUE(configured.updater()->canCheckForUpdates());
}
