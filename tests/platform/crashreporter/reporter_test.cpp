// The reporter against the loopback HTTPS server: what a report carries, delivery and retries,
// the outbox, flush, and endpoints it refuses. Also the no-op and the recording fake.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include "crashreporter/noop_reporter.h"
#include "crashreporter/recording_reporter.h"
#include "foundation/process_info.h"
#include "loopback_https_server.h"
#include "net/url.h"
#include "reporter_fixture.h"

using namespace std::chrono;
using crashreporter::Level;
using testing::HasSubstr;
using testing::Not;

namespace {

// Planted before main (no other thread exists yet): a report must never carry it.
const bool kPlanted = ::setenv("MARLO_PLANTED_SECRET", "planted-env-5f3a9c", 1) == 0;

// Runs a real reporter over HTTPS inside the test process. A test queues the server's replies,
// starts a reporter, captures events and calls flush, which waits for the background delivery;
// only then does it look at the requests received, the files left in the outbox and the log lines.
// Looking before flush returns would race with the upload. The last test needs no server: it
// checks the recording fake and the no-op through the same kind of calls.
class ReporterTest : public testing::Test {
 protected:
  testsupport::LoopbackHttpsServer server;
  ReporterFolders folders;
  // Must come after the server, whose CA file it is built with; members are initialised in
  // declaration order.
  std::shared_ptr<net::HttpsClient> client = std::make_shared<net::HttpsClient>(net::TlsOptions{server.caFile()});

  // Each call makes a new reporter over the same folders, client and log sink, so reporters
  // started in turn within a test share one outbox.
  std::unique_ptr<crashreporter::Reporter> started(const std::string& endpoint) {
    auto r = std::make_unique<crashreporter::Reporter>(folders.setup(client));
    r->start(ReporterFolders::options(endpoint));
    return r;
  }
  // One entry for each request in the server's list, not for each event: an event that was retried
  // appears once per attempt. A body that is not JSON throws and fails the test.
  std::vector<nlohmann::json> bodies() const {
    std::vector<nlohmann::json> out;
    for (const auto& r : server.requests()) out.push_back(nlohmann::json::parse(r.body));
    return out;
  }
};

}  // namespace

TEST_F(ReporterTest, ReportCarriesScopeNewestBreadcrumbsAndHomeAsTilde) {
  // If planting had failed, the check further down that the value is absent would pass without
  // proving anything.
  ASSERT_TRUE(kPlanted);
  auto reporter = started(server.url("/api/store/"));
  ASSERT_TRUE(reporter->isActive());
  const std::string home = folders.home.string();
  reporter->setTag("release_channel", "direct");
  reporter->setTag("live_phase", "ready");
  reporter->setTag("live_phase", "live");  // replaces
  reporter->setContext("live_engine", {{"model_id", "medium"}, {"cache", home + "/.cache/x"}});
  // 250 breadcrumbs against a limit of 200: numbers 0 to 49 fall out and 50 to 249 remain, which
  // the checks on the first and last one rely on.
  for (int i = 0; i < 250; ++i)
    reporter->addBreadcrumb(Level::info, "app.lifecycle", "crumb " + std::to_string(i), {{"n", std::to_string(i)}});
  reporter->startTransaction("Start Live Separation", "live.start")->finish();  // trace rate 0: never sent

  // The home path appears twice in the message, once followed by a slash and once by "-other", to
  // test that replacement stops at a whole folder name.
  const auto id = reporter->captureMessage("cannot read " + home + "/Music/a.wav (" + home + "-other)", Level::error,
                                           {"live-error", "open"}, "marlo_live", {{"path", home}});
  ASSERT_EQ(id.size(), 32u);
  ASSERT_TRUE(reporter->flush(seconds(10)));

  ASSERT_EQ(server.requestCount(), 1u);
  const auto request = server.requests().front();
  EXPECT_EQ(request.path, "/api/store/");
  EXPECT_EQ(request.header("Content-Type"), "application/json");
  const auto event = nlohmann::json::parse(request.body);

  std::vector<std::string> keys;
  for (const auto& [k, v] : event.items()) keys.push_back(k);
  // The match is exact, so a field newly added to the report fails here until someone decides that
  // it may be sent.
  EXPECT_THAT(keys, testing::UnorderedElementsAre("event_id", "timestamp", "level", "platform", "message", "fingerprint",
                                                  "release", "dist", "environment", "tags", "contexts", "breadcrumbs",
                                                  "stacktrace"));
  EXPECT_EQ(event["event_id"], id);
  EXPECT_EQ(event["level"], "error");
  EXPECT_EQ(event["release"], "com.marlo.live@1.2.3+45");
  EXPECT_EQ(event["dist"], "45");
  EXPECT_EQ(event["environment"], "test");
  EXPECT_EQ(event["fingerprint"], nlohmann::json({"live-error", "open"}));
  EXPECT_EQ(event["tags"], nlohmann::json({{"release_channel", "direct"}, {"live_phase", "live"}}));
  EXPECT_EQ(event["contexts"]["live_engine"]["cache"], "~/.cache/x");
  EXPECT_EQ(event["contexts"]["marlo_live"]["path"], "~");
  // A folder that merely starts with the home folder's name is another folder.
  EXPECT_EQ(event["message"], "cannot read ~/Music/a.wav (" + home + "-other)");
  ASSERT_EQ(event["breadcrumbs"].size(), 200u);
  EXPECT_EQ(event["breadcrumbs"].front()["message"], "crumb 50");
  EXPECT_EQ(event["breadcrumbs"].back()["data"]["n"], "249");
  EXPECT_FALSE(event["stacktrace"].empty());

  // Nothing about the machine or the user: the planted home's user name, the environment, the
  // arguments, the host.
  const std::string body = request.body;
  // The slash matters: the message rightly keeps the "-other" folder, whose path contains the user
  // name without a slash after it.
  EXPECT_THAT(body, Not(HasSubstr("planted-user/")));
  EXPECT_THAT(body, Not(HasSubstr("planted-env-5f3a9c")));
  const auto args = foundation::ProcessInfo::current().arguments();
  // Starts at 1 because argument 0 is by convention the program itself, which stack frames may
  // name. Arguments under 4 characters are skipped, as they could turn up in the body by chance.
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i].size() >= 4) {
      EXPECT_THAT(body, Not(HasSubstr(args[i])));
    }
  }
  if (const auto host = foundation::ProcessInfo::current().hostName(); host.size() >= 4) {
    EXPECT_THAT(body, Not(HasSubstr(host)));
  }
}

TEST_F(ReporterTest, ServerErrorsAreRetriedUntilDeliveredOnceAndClientErrorsDropped) {
  // Replies are used up in order, one per request: the first event takes 500, 503 and 200, the
  // second takes the 400.
  server.enqueue({500});
  server.enqueue({503, {{"Retry-After", "0"}}});
  server.enqueue({200});
  server.enqueue({400});
  auto reporter = started(server.url("/api/store/"));
  const auto id = reporter->captureMessage("first", Level::warning, {}, "", {});
  ASSERT_TRUE(reporter->flush(seconds(10)));
  auto events = bodies();
  ASSERT_EQ(events.size(), 3u);
  // Each attempt carries the same id, so a receiver can recognise a repeat.
  for (const auto& e : events) EXPECT_EQ(e["event_id"], id);

  reporter->captureMessage("second", Level::error, {}, "", {});
  // True means that nothing is left to send, not that the server accepted the event.
  EXPECT_TRUE(reporter->flush(seconds(10)));  // the 400 removed it
  // Three attempts for the first event plus a single one for the second: a 400 is not retried.
  EXPECT_EQ(server.requestCount(), 4u);
  EXPECT_TRUE(ReporterFolders::filesIn(folders.outbox()).empty());
  EXPECT_THAT(folders.logs->messages(), testing::Contains(HasSubstr("state=dropped status=400")));
}

TEST_F(ReporterTest, UserinfoBecomesABearerHeaderAndNeverReachesTheLog) {
  // The failure serves two ends: it makes the reporter write a log line with the endpoint, and it
  // forces a second attempt, so the header is checked on a retry too.
  server.enqueue({500});
  const std::string endpoint = "https://s3cr3t-t0ken@127.0.0.1:" + std::to_string(server.port()) + "/api/7/store/";
  auto reporter = started(endpoint);
  reporter->captureMessage("m", Level::error, {}, "", {});
  ASSERT_TRUE(reporter->flush(seconds(10)));
  ASSERT_EQ(server.requestCount(), 2u);
  for (const auto& r : server.requests()) {
    EXPECT_EQ(r.header("Authorization"), "Bearer s3cr3t-t0ken");
    EXPECT_EQ(r.path, "/api/7/store/");
  }
  const auto logs = folders.logs->messages();
  ASSERT_FALSE(logs.empty());  // the 500 was logged, with the endpoint
  // The logged form leaves out the port as well as the userinfo.
  EXPECT_THAT(logs, testing::Contains(HasSubstr("endpoint=https://127.0.0.1/api/7/store/")));
  for (const auto& line : logs) EXPECT_THAT(line, Not(HasSubstr("s3cr3t")));
}

TEST_F(ReporterTest, ReportsOfEarlierRunsAreSentFirst) {
  // A report an earlier run could not send.
  {
    // The block ends this reporter before the next one opens the same folders. Its server stops
    // before the capture, so the event can only end up in the outbox.
    auto earlier = started(server.url("/down"));
    server.stop();
    earlier->captureMessage("from the earlier run", Level::error, {}, "", {});
    earlier->close(seconds(5));
  }
  ASSERT_EQ(ReporterFolders::filesIn(folders.outbox()).size(), 1u);
  testsupport::LoopbackHttpsServer again;
  // The new server has its own CA file, so the fixture's client, built with the old one, is not
  // reused.
  auto client2 = std::make_shared<net::HttpsClient>(net::TlsOptions{again.caFile()});
  crashreporter::Reporter reporter(folders.setup(client2));
  reporter.start(ReporterFolders::options(again.url("/store")));
  reporter.captureMessage("from this run", Level::error, {}, "", {});
  ASSERT_TRUE(reporter.flush(seconds(10)));
  const auto requests = again.requests();
  // The stored report goes to the new endpoint, although it was captured while another was set.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(requests[0].body)["message"], "from the earlier run");
  EXPECT_EQ(nlohmann::json::parse(requests[1].body)["message"], "from this run");
}

TEST_F(ReporterTest, OutboxKeepsTheNewestHundredWhileTheServerIsDown) {
  server.stop();
  auto reporter = started(server.url("/store"));
  std::vector<std::string> ids;
  // Five more than the outbox keeps, so the oldest five, e0 to e4, are pruned.
  for (int i = 0; i < 105; ++i) ids.push_back(reporter->captureMessage("e" + std::to_string(i), Level::error, {}, "", {}));
  EXPECT_FALSE(reporter->flush(milliseconds(300)));
  const auto files = ReporterFolders::filesIn(folders.outbox());
  ASSERT_EQ(files.size(), 100u);
  for (std::size_t i = 0; i < files.size(); ++i) {
    // The first file must belong to ids[5] and the last, at index 99, to ids[104]. This also shows
    // that file names sort in capture order.
    EXPECT_THAT(files[i].filename().string(), HasSubstr(ids[i + 5])) << i;
    // Files are 0600 and the folder 0700, so other users cannot read waiting reports. The mask
    // drops special bits such as set-group-ID before comparing.
    EXPECT_EQ(std::filesystem::status(files[i]).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }
  EXPECT_EQ(std::filesystem::status(folders.outbox()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
}

TEST_F(ReporterTest, EndpointsItMayNotContactLeaveItInert) {
  std::vector<std::string> endpoints = {
      "http://127.0.0.1:" + std::to_string(server.port()) + "/store", "", "   ", "not a url",
      "ftp://127.0.0.1/store"};
  // A remote host is expected to be refused only in builds limited to loopback, so it joins the
  // list only there.
  if (net::kLoopbackOnly) endpoints.push_back("https://reports.example.com/store");
  for (const auto& endpoint : endpoints) {
    // The sink is shared by all rounds; without clearing it, the count of one line per endpoint
    // would add up.
    folders.logs->clear();
    auto reporter = started(endpoint);
    EXPECT_FALSE(reporter->isActive()) << endpoint;
    EXPECT_EQ(reporter->captureMessage("x", Level::error, {}, "", {}), "") << endpoint;
    // An inert reporter has nothing waiting, so flush reports success.
    EXPECT_TRUE(reporter->flush(milliseconds(100)));
    EXPECT_EQ(folders.logs->messages().size(), 1u) << endpoint;
  }
  EXPECT_EQ(server.requestCount(), 0u);
  // The fixture does not create the outbox, so its absence shows that the refused reporters did
  // not either.
  EXPECT_FALSE(std::filesystem::exists(folders.outbox()));
}

TEST(RecordingReporter, RecordsCallsInOrderAndFinishesASpanOnce) {
  crashreporter::RecordingReporter fake;
  int hookRuns = 0;
  fake.setStartHook([&] { ++hookRuns; });
  fake.start(ReporterFolders::options("https://127.0.0.1/x"));
  fake.setTag("a", "1");
  fake.setContext("live_engine", {{"k", "v"}});
  const auto id = fake.captureMessage("m", Level::warning, {"f"}, "marlo_live", {{"c", "d"}});
  fake.addBreadcrumb(Level::info, "app.lifecycle", "launched", {{"operation", "launch"}});
  auto span = fake.startTransaction("Rebuild system audio route", "live.route.rebuild");
  span->finish();
  span->finish();
  fake.flush(seconds(2));

  EXPECT_EQ(hookRuns, 1);
  // Both calls to finish are recorded, yet finishCount below is 1: the list shows what the caller
  // did, the count what took effect.
  EXPECT_THAT(fake.calls(), testing::ElementsAre("start", "setTag", "setContext", "captureMessage", "addBreadcrumb",
                                                 "startTransaction", "finish", "finish", "flush"));
  // The fixture's options leave this field alone, so 200 is the default, the same limit the
  // breadcrumb test meets.
  EXPECT_EQ(fake.starts().at(0).maxBreadcrumbs, 200u);
  EXPECT_EQ(fake.messages().at(0).id, id);
  EXPECT_EQ(fake.messages().at(0).contextName, "marlo_live");
  EXPECT_EQ(fake.transactions().at(0).finishCount, 1);
  EXPECT_EQ(fake.flushes().at(0), seconds(2));

  crashreporter::NoopReporter noop;
  noop.start({});
  EXPECT_EQ(noop.captureMessage("m", Level::error, {}, "", {}), "");
  auto noopSpan = noop.startTransaction("n", "o");
  // Callers chain finish() onto startTransaction without a null check, so even the no-op has to
  // return a span.
  ASSERT_NE(noopSpan, nullptr);
  noopSpan->finish();
  EXPECT_TRUE(noop.flush(seconds(0)));
}
