// Which hosts a loopback-only build may reach, and what of a URL may be logged.
#include <gtest/gtest.h>

#include "net/url.h"

TEST(NetUrl, LoopbackHostsAreOnlyTheLoopbackAddressesAndLocalhost) {
  struct Case {
    const char* host;
    bool loopback;
  };
  const Case cases[] = {
      {"localhost", true},       {"LocalHost", true},       {"127.0.0.1", true},     {"127.255.0.9", true},
      {"[::1]", true},           {"::1", true},             {"128.0.0.1", false},    {"10.0.0.1", false},
      {"0.0.0.0", false},        {"example.com", false},    {"localhost.", false},   {"localhost.example", false},
      {"127.0.0.1.nip.io", false}, {"[::ffff:127.0.0.1]", false}, {"[::2]", false}, {"", false},
      {"127.1", false},          {"2130706433", false},
  };
  for (const auto& c : cases) EXPECT_EQ(net::isLoopbackHost(c.host), c.loopback) << c.host;
}

TEST(NetUrl, CheckRefusesOtherSchemesAndForeignHosts) {
  EXPECT_FALSE(net::checkUrl("https://127.0.0.1:8443/x").has_value());
  EXPECT_FALSE(net::checkUrl("https://localhost/x").has_value());
  EXPECT_TRUE(net::checkUrl("http://127.0.0.1/x").has_value());
  EXPECT_TRUE(net::checkUrl("ftp://127.0.0.1/x").has_value());
  EXPECT_TRUE(net::checkUrl("not a url").has_value());
  EXPECT_EQ(net::checkUrl("https://example.com/").has_value(), net::kLoopbackOnly);
}

TEST(NetUrl, LoggableFormKeepsSchemeHostAndPathOnly) {
  struct Case {
    const char* url;
    const char* logged;
  };
  const Case cases[] = {
      {"https://key:secret@127.0.0.1:8443/api/1/store/?sentry_key=abc#frag", "https://127.0.0.1/api/1/store/"},
      {"https://token@localhost", "https://localhost/"},
      {"https://[::1]:9/a%20b", "https://[::1]/a%20b"},
      {"::::", "<invalid url>"},
  };
  for (const auto& c : cases) EXPECT_EQ(net::loggableUrl(c.url), c.logged) << c.url;

  EXPECT_EQ(net::withoutUserinfo("https://tok%40en:pw@127.0.0.1:8443/r?q=1"), "https://127.0.0.1:8443/r?q=1");
  const auto parts = net::parseUrl("https://tok%40en:pw@127.0.0.1:8443/r");
  ASSERT_TRUE(parts);
  EXPECT_EQ(parts->user, "tok@en");
  EXPECT_EQ(parts->password, "pw");
}

TEST(NetUrl, AppendingPathKeepsTheBasePathAndQuery) {
  struct Case {
    const char* base;
    const char* appended;
  };
  const Case cases[] = {
      {"https://127.0.0.1:9", "https://127.0.0.1:9/api/live/v1/analytics-policy"},
      {"https://127.0.0.1:9/", "https://127.0.0.1:9/api/live/v1/analytics-policy"},
      {"https://127.0.0.1/x", "https://127.0.0.1/x/api/live/v1/analytics-policy"},
      {"https://127.0.0.1/x/", "https://127.0.0.1/x/api/live/v1/analytics-policy"},
      {"https://127.0.0.1/x?team=1#top", "https://127.0.0.1/x/api/live/v1/analytics-policy?team=1"},
  };
  for (const auto& c : cases) EXPECT_EQ(net::appendingPath(c.base, "api/live/v1/analytics-policy"), c.appended) << c.base;
  EXPECT_FALSE(net::appendingPath("", "v1/batch"));
  EXPECT_FALSE(net::appendingPath("no scheme", "v1/batch"));
}
