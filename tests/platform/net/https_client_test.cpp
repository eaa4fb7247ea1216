// The HTTPS client against the loopback server: answers, limits, refusals and time-outs.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "loopback_https_server.h"
#include "net/https_client.h"
#include "net/url.h"

using namespace std::chrono;
using testsupport::Reply;

namespace {

class HttpsClientTest : public testing::Test {
 protected:
  testsupport::LoopbackHttpsServer server;
  net::HttpsClient client{net::TlsOptions{server.caFile()}};

  net::Result get(const std::string& url, milliseconds total = seconds(10)) {
    net::Request r;
    r.url = url;
    r.totalTimeout = total;
    return client.perform(r);
  }
};

std::string describe(const net::Result& r) {
  return r ? "status " + std::to_string(r.response->status)
           : std::string(net::errorKindName(r.error.kind)) + ": " + r.error.message;
}

}  // namespace

TEST_F(HttpsClientTest, AnswersAndLimits) {
  const std::string atCap(net::kMaxResponseBytes, 'a');
  struct Case {
    const char* name;
    Reply reply;
    std::optional<long> status;           // an answer with this status
    std::optional<net::ErrorKind> error;  // or this error
  };
  const Case cases[] = {
      {"200 with a body", {200, {{"X-Probe", "1"}}, "hello"}, 200, {}},
      {"500 is an answer", {500, {}, "boom"}, 500, {}},
      {"exactly 64 KiB", {200, {}, atCap}, 200, {}},
      {"over 64 KiB with a length", {200, {}, atCap + "b"}, {}, net::ErrorKind::tooLarge},
      {"over 64 KiB chunked", {200, {}, atCap + "b", {}, true}, {}, net::ErrorKind::tooLarge},
  };
  for (const auto& c : cases) {
    server.enqueue(c.reply);
    const auto r = get(server.url("/probe"));
    if (c.status) {
      ASSERT_TRUE(r) << c.name << ": " << describe(r);
      EXPECT_EQ(r.response->status, *c.status) << c.name;
      EXPECT_EQ(r.response->body, c.reply.body) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error.kind, *c.error) << c.name << ": " << describe(r);
    }
  }
  const auto first = get(server.url("/probe"));  // default reply after the queue
  EXPECT_EQ(first.response->header("x-probe"), std::nullopt);
  EXPECT_EQ(server.requests().front().path, "/probe");
}

TEST_F(HttpsClientTest, PostsBodiesAndFollowsHttpsRedirects) {
  server.setHandler([this](const testsupport::RecordedRequest& r) {
    if (r.path == "/moved") return Reply{307, {{"Location", server.url("/final")}}};
    if (r.path == "/see-other") return Reply{303, {{"Location", "/final"}}};
    return Reply{200, {}, r.method + " " + r.body};
  });
  net::Request post;
  post.method = "POST";
  post.url = server.url("/moved");
  post.body = "{\"a\":1}";
  post.headers = {{"Content-Type", "application/json"}};
  auto r = client.perform(post);
  ASSERT_TRUE(r) << describe(r);
  EXPECT_EQ(r.response->body, "POST {\"a\":1}");  // 307 keeps the method and body

  post.url = server.url("/see-other");
  r = client.perform(post);
  ASSERT_TRUE(r) << describe(r);
  EXPECT_EQ(r.response->body, "GET ");  // 303 continues as GET
}

TEST_F(HttpsClientTest, RefusalsReachNothing) {
  server.setHandler([this](const testsupport::RecordedRequest& r) {
    if (r.path == "/to-http") return Reply{302, {{"Location", "http://127.0.0.1:" + std::to_string(server.port()) + "/x"}}};
    if (r.path == "/loop") return Reply{302, {{"Location", "/loop"}}};
    return Reply{};
  });
  struct Case {
    const char* name;
    std::string url;
    net::ErrorKind kind;
    std::size_t recorded;  // requests the server saw
    bool sameClient;
  };
  const std::string httpUrl = "http://127.0.0.1:" + std::to_string(server.port()) + "/plain";
  const Case cases[] = {
      {"unknown CA", server.url("/tls"), net::ErrorKind::tls, 0, false},
      {"http scheme", httpUrl, net::ErrorKind::refused, 0, true},
      {"redirect to http", server.url("/to-http"), net::ErrorKind::refused, 1, true},
      {"redirect loop", server.url("/loop"), net::ErrorKind::transport, 1 + net::kMaxRedirects, true},
  };
  std::size_t before = 0;
  for (const auto& c : cases) {
    net::HttpsClient systemTrust;  // the system's CAs only
    net::Request r;
    r.url = c.url;
    const auto result = c.sameClient ? client.perform(r) : systemTrust.perform(r);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error.kind, c.kind) << c.name << ": " << describe(result);
    EXPECT_EQ(server.requestCount() - before, c.recorded) << c.name;
    before = server.requestCount();
  }
}

TEST_F(HttpsClientTest, ForeignHostsAreRefusedBeforeAnyLookup) {
  if (!net::kLoopbackOnly) GTEST_SKIP() << "built without SV_NET_LOOPBACK_ONLY";
  for (const char* url : {"https://example.com/", "https://192.0.2.1/", "https://[2001:db8::1]/"}) {
    const auto r = get(url);
    ASSERT_FALSE(r) << url;
    EXPECT_EQ(r.error.kind, net::ErrorKind::refused) << url;
    EXPECT_NE(r.error.message.find("loopback-only"), std::string::npos) << url << ": " << r.error.message;
  }
}

TEST_F(HttpsClientTest, AHangingServerIsCutByTheTimeOutOrSoonerByAbort) {
  server.setDefaultReply(Reply{200, {}, "late", seconds(30)});

  auto start = steady_clock::now();
  auto r = get(server.url("/hang"), milliseconds(300));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error.kind, net::ErrorKind::timeout) << describe(r);
  EXPECT_LT(steady_clock::now() - start, seconds(5));

  std::atomic<bool> abort{false};
  net::Request request;
  request.url = server.url("/hang");
  request.totalTimeout = seconds(20);
  request.abort = &abort;
  std::thread aborter([&] {
    server.waitForRequests(2, seconds(10));
    abort.store(true);
  });
  start = steady_clock::now();
  r = client.perform(request);
  aborter.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error.kind, net::ErrorKind::aborted) << describe(r);
  EXPECT_LT(steady_clock::now() - start, seconds(5));
}
