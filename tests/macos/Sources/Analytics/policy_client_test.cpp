// The policy client against the loopback HTTPS server: where it asks, what each answer means,
// time-outs, bases it must not send to, and a client that goes while its request hangs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "Analytics/LiveAnalyticsPolicyClient.h"
#include "dispatch/manual_executor.h"
#include "loopback_https_server.h"

using namespace marlo;
using namespace std::chrono;
using testsupport::Reply;

namespace {

// What one completion delivered. A default value, with neither policy nor error text, also stands
// for a completion that did not arrive, so a test that expects a policy or an error text still
// fails after load gives up.
struct Outcome {
  std::optional<LiveAnalyticsPolicy> policy;
  std::string error;
};

class PolicyClientTest : public testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so the server's request list and the executor's
  // queue start fresh. The tests keep their clients as locals, which are destroyed before these
  // two members.
  testsupport::LoopbackHttpsServer server;
  dispatch::ManualExecutor main;

  LiveAnalyticsPolicyClient::Options options(milliseconds timeout = seconds(5)) {
    LiveAnalyticsPolicyClient::Options o;
    // The CA file is read once and captured by copy, so the factory can be called later without
    // reaching back into the fixture.
    o.makeTransport = [ca = server.caFile()] { return std::make_unique<net::HttpsClient>(net::TlsOptions{ca}); };
    o.timeout = timeout;
    return o;
  }
  // The info dictionary is null here, which leaves the environment map as the source of the base.
  // A base that fails to resolve would therefore send the client to the default address and not to
  // the test server.
  std::unique_ptr<LiveAnalyticsPolicyClient> client(const std::string& base, milliseconds timeout = seconds(5)) {
    return std::make_unique<LiveAnalyticsPolicyClient>(
        nullptr, std::map<std::string, std::string>{{"MARLO_LIVE_API_BASE_URL", base}}, main, options(timeout));
  }
  // Runs one request to its completion, which arrives on the main executor.
  Outcome load(LiveAnalyticsPolicyClient& c) {
    std::optional<Outcome> out;
    c.loadPolicy([&](std::optional<LiveAnalyticsPolicy> p, std::string error) { out = Outcome{p, std::move(error)}; });
    // Longer than the client's usual five seconds, so a client time-out shows up as an error in
    // the outcome before this loop gives up.
    const auto deadline = steady_clock::now() + seconds(20);
    while (!out && steady_clock::now() < deadline) {
      // The completion runs inside runPending on this very thread, so out needs no lock. The short
      // sleep is taken when nothing was queued, to avoid spinning while the request is under way.
      if (main.runPending() == 0) std::this_thread::sleep_for(milliseconds(2));
    }
    EXPECT_TRUE(out) << "no completion";
    return out.value_or(Outcome{});
  }
};

}  // namespace

TEST(LiveAnalyticsPolicyClientBase, EnvironmentThenInfoThenDefault) {
  const std::string def = LiveAnalyticsPolicyClient::defaultBaseURL();
  EXPECT_EQ(def, "https://127.0.0.1:9/");
  EXPECT_EQ(LiveAnalyticsPolicyClient::kTimeout, milliseconds(5'000));
  const foundation::Dictionary info{{"MarloLiveAPIBaseURL", "https://127.0.0.2/from-info"}};
  const foundation::Dictionary numeric{{"MarloLiveAPIBaseURL", std::int64_t{7}}};
  struct Case {
    const char* name;
    const foundation::Dictionary* info;
    std::map<std::string, std::string> env;
    std::string base;
  };
  // The source is chosen before its text is checked. In the empty and the untrimmed rows the info
  // holds a usable URL, yet the result is the default: a bad variable does not fall through to the
  // info.
  const Case cases[] = {
      {"environment wins", &info, {{"MARLO_LIVE_API_BASE_URL", "https://127.0.0.3/env"}}, "https://127.0.0.3/env"},
      {"info when no variable", &info, {}, "https://127.0.0.2/from-info"},
      {"an empty variable wins, then falls back", &info, {{"MARLO_LIVE_API_BASE_URL", ""}}, def},
      {"not trimmed, so not a URL", &info, {{"MARLO_LIVE_API_BASE_URL", " https://127.0.0.3/"}}, def},
      {"a number in the info is ignored", &numeric, {}, def},
      {"no info at all", nullptr, {}, def},
      {"text without a scheme", nullptr, {{"MARLO_LIVE_API_BASE_URL", "127.0.0.3/x"}}, def},
      {"http is taken as written", nullptr, {{"MARLO_LIVE_API_BASE_URL", "http://127.0.0.3/"}}, "http://127.0.0.3/"},
  };
  for (const auto& c : cases) EXPECT_EQ(LiveAnalyticsPolicyClient::resolveBaseURL(c.info, c.env), c.base) << c.name;
}

TEST_F(PolicyClientTest, AnswersFromTheService) {
  struct Case {
    const char* name;
    Reply reply;
    std::optional<LiveAnalyticsPolicy> policy;
    const char* errorStart;  // the error's beginning when there is no policy
  };
  // The status is judged before the body. A 500 fails as invalidResponse although its body holds a
  // valid policy, while a 204 passes as a 2xx and then fails in decoding because its body is
  // empty.
  const Case cases[] = {
      {"automatic", {200, {}, R"({"analyticsPolicy":"automatic"})"}, LiveAnalyticsPolicy::automatic, ""},
      {"consent required beside an unknown key", {200, {}, R"({"analyticsPolicy":"consent_required","ttl":86400})"},
       LiveAnalyticsPolicy::consentRequired, ""},
      {"any 2xx", {203, {}, R"({"analyticsPolicy":"automatic"})"}, LiveAnalyticsPolicy::automatic, ""},
      {"capital letters", {200, {}, R"({"analyticsPolicy":"AUTOMATIC"})"}, {}, "decoding:"},
      {"204 with an empty body", {204, {}, ""}, {}, "decoding:"},
      {"no policy key", {200, {}, R"({"policy":"automatic"})"}, {}, "decoding:"},
      {"not an object", {200, {}, R"(["automatic"])"}, {}, "decoding:"},
      {"not JSON", {200, {}, "automatic"}, {}, "decoding:"},
      {"304", {304, {}, ""}, {}, "invalidResponse: status 304"},
      {"500 with a policy body", {500, {}, R"({"analyticsPolicy":"automatic"})"}, {}, "invalidResponse: status 500"},
  };
  // One client serves all the rows, so it also has to stay usable after a failed answer. Each
  // reply is queued just before its own load, which keeps replies and rows paired.
  auto c = client(server.url("/"));
  for (const auto& k : cases) {
    server.enqueue(k.reply);
    const auto out = load(*c);
    EXPECT_EQ(out.policy, k.policy) << k.name;
    // Searching backwards from position 0 can match at the very start or not at all, which makes
    // this a prefix test. Rows with a policy have an empty prefix, which matches whatever text
    // there is.
    EXPECT_EQ(out.error.rfind(k.errorStart, 0), 0u) << k.name << ": " << out.error;
  }
  const auto requests = server.requests();
  // One request per row: neither a decoding failure nor a 304 or 500 may lead to a second try.
  ASSERT_EQ(requests.size(), std::size(cases));
  for (const auto& r : requests) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.path, "/api/live/v1/analytics-policy");
    EXPECT_TRUE(r.body.empty());
    for (const char* h : {"Authorization", "Cache-Control", "Content-Type", "Cookie"}) EXPECT_FALSE(r.header(h)) << h;
  }
}

TEST_F(PolicyClientTest, BasePathIsKeptWithOrWithoutItsSlash) {
  // Ordinary relative-URL resolution would replace the last segment of "/x" and lose it. Both
  // spellings must give the same path, with x kept and a single slash after it.
  for (const char* path : {"/x", "/x/"}) {
    server.enqueue({200, {}, R"({"analyticsPolicy":"automatic"})"});
    auto c = client(server.url(path));
    EXPECT_EQ(load(*c).policy, LiveAnalyticsPolicy::automatic) << path;
  }
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/x/api/live/v1/analytics-policy");
  EXPECT_EQ(requests[1].path, "/x/api/live/v1/analytics-policy");
}

TEST_F(PolicyClientTest, SlowServiceFailsByTimeOut) {
  // The delay is far beyond both the client's 300 ms and the two-second bound below, so finishing
  // within the bound means that the client gave up by itself and did not wait for the answer.
  server.setDefaultReply({200, {}, R"({"analyticsPolicy":"automatic"})", milliseconds(6'000)});
  auto c = client(server.url("/"), milliseconds(300));
  const auto start = steady_clock::now();
  const auto out = load(*c);
  EXPECT_FALSE(out.policy);
  EXPECT_EQ(out.error.rfind("timeout:", 0), 0u) << out.error;
  EXPECT_LT(steady_clock::now() - start, milliseconds(2'000));
}

TEST_F(PolicyClientTest, PlainHttpBaseSendsNothing) {
  // The port belongs to the running server, so "refused:" is the client's own decision about the
  // scheme and not a failed connection. Resolving keeps an http base as written; the refusal comes
  // when a policy is loaded.
  auto c = client("http://127.0.0.1:" + std::to_string(server.port()) + "/");
  const auto out = load(*c);
  EXPECT_FALSE(out.policy);
  EXPECT_EQ(out.error.rfind("refused:", 0), 0u) << out.error;
  EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(PolicyClientTest, GoingAwayAbortsThePendingRequestAndDropsItsCompletion) {
  server.setDefaultReply({200, {}, R"({"analyticsPolicy":"automatic"})", milliseconds(10'000)});
  auto c = client(server.url("/"));
  bool called = false;
  c->loadPolicy([&](std::optional<LiveAnalyticsPolicy>, std::string) { called = true; });
  // Waits until the request has reached the server, so that the reset below meets a request in
  // flight and not one that has yet to start.
  ASSERT_TRUE(server.waitForRequests(1, seconds(10)));
  const auto start = steady_clock::now();
  c.reset();
  // Well under the client's five-second time-out and the ten-second reply, so neither of them can
  // be what let the destructor return.
  EXPECT_LT(steady_clock::now() - start, milliseconds(3'000));
  // A completion already queued when the client went would run here, while called is still in
  // scope to record it.
  main.runPending();
  EXPECT_FALSE(called);
}
