// Flush against a server that never answers in time: it returns false at its time-out, not when
// the upload ends, and the report stays in the outbox for a later launch.
#include <gtest/gtest.h>

#include "loopback_https_server.h"
#include "net/https_client.h"
#include "reporter_fixture.h"

using namespace std::chrono;

TEST(ReporterFlush, ReturnsWithinItsTimeOutAgainstAHangingServerAndKeepsTheFile) {
  testsupport::LoopbackHttpsServer server;
  ReporterFolders folders;
  auto client = std::make_shared<net::HttpsClient>(net::TlsOptions{server.caFile()});
  constexpr auto hang = seconds(30);
  server.setDefaultReply({200, {}, "", hang});
  crashreporter::Reporter reporter(folders.setup(client));
  reporter.start(ReporterFolders::options(server.url("/store")));
  reporter.captureMessage("slow", crashreporter::Level::error, {}, "", {});
  ASSERT_TRUE(server.waitForRequests(1, seconds(10)));

  // A short time-out checks the same as a long one: flush waits on its own deadline. The
  // margin above it covers a late wake-up on a loaded machine, which does not grow with the
  // time-out; the fault (a flush that waits for the upload) lands near the 30 s hang instead.
  constexpr auto timeout = milliseconds(250);
  constexpr auto wakeUpMargin = milliseconds(1500);
  static_assert(timeout + wakeUpMargin < hang / 4);
  const auto start = steady_clock::now();
  EXPECT_FALSE(reporter.flush(timeout));
  const auto took = steady_clock::now() - start;
  EXPECT_GE(took, timeout);
  EXPECT_LT(took, timeout + wakeUpMargin);
  reporter.close(seconds(5));
  EXPECT_EQ(ReporterFolders::filesIn(folders.outbox()).size(), 1u);
}
