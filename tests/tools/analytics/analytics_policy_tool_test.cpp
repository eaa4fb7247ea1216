// sv-analytics-policy as a person runs it: with nothing listening at the default address it says
// "unavailable" with the connection error, at once; a service it cannot trust is unavailable too.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>

#include <chrono>
#include <string>

#include "loopback_https_server.h"

namespace {

struct Run {
  int status = -1;
  std::string out;
};

Run run(const std::string& environment) {
  const std::string command = "env -u MARLO_LIVE_API_BASE_URL " + environment + " " SV_ANALYTICS_POLICY " 2>/dev/null";
  Run r;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return r;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe)) r.out += buffer;
  const int status = ::pclose(pipe);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

}  // namespace

TEST(AnalyticsPolicyTool, DefaultAddressWithNothingListeningIsUnavailableAtOnce) {
  const auto start = std::chrono::steady_clock::now();
  const auto r = run("");
  // Well under a second in a default build; the bound leaves room for sanitizer builds and is
  // still far below the request's 5 s time-out, so nothing waited for one.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out.rfind("unavailable: refused: ", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("127.0.0.1 port 9"), std::string::npos) << r.out;
}

TEST(AnalyticsPolicyTool, ServiceWithAnUntrustedCertificateOrPlainHttpIsUnavailable) {
  testsupport::LoopbackHttpsServer server;
  server.setDefaultReply({200, {}, R"({"analyticsPolicy":"automatic"})"});
  auto r = run("MARLO_LIVE_API_BASE_URL=" + server.url("/"));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out.rfind("unavailable: tls: ", 0), 0u) << r.out;
  r = run("MARLO_LIVE_API_BASE_URL=http://127.0.0.1:" + std::to_string(server.port()) + "/");
  EXPECT_EQ(r.out.rfind("unavailable: refused: ", 0), 0u) << r.out;
  EXPECT_EQ(server.requestCount(), 0u);
}
