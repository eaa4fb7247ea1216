// sv-analytics-policy: loads the analytics policy once, from the base address the application
// would use (MARLO_LIVE_API_BASE_URL, else the bundle's MarloLiveAPIBaseURL, else the build's
// default), and prints "automatic" or "consent_required", or "unavailable: <why>".
// Exit status: 0 with a policy, 1 when it is unavailable, 2 for a usage error.
#include <cstdio>
#include <future>
#include <string>

#include "Analytics/LiveAnalyticsPolicyClient.h"
#include "dispatch/serial_queue.h"
#include "foundation/bundle.h"
#include "foundation/process_info.h"
#include "net/url.h"

int main(int argc, char** argv) {
  foundation::ProcessInfo::captureArguments(argc, argv);
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      std::printf(
          "usage: sv-analytics-policy\n"
          "Asks the web service for its analytics policy, once, and prints it or why it is unavailable.\n"
          "The base address comes from MARLO_LIVE_API_BASE_URL, else the bundle's MarloLiveAPIBaseURL,\n"
          "else the build's default (%s).\n",
          marlo::LiveAnalyticsPolicyClient::defaultBaseURL().c_str());
      return 0;
    }
    std::fprintf(stderr, "sv-analytics-policy: unknown argument %s (try --help)\n", arg.c_str());
    return 2;
  }
  net::initializeProcess();

  dispatch::SerialQueue replies("analytics-policy-replies");
  std::promise<std::pair<std::optional<marlo::LiveAnalyticsPolicy>, std::string>> answer;
  auto result = answer.get_future();
  {
    marlo::LiveAnalyticsPolicyClient client(foundation::Bundle::main().infoDictionary(),
                                            foundation::ProcessInfo::current().environment(), replies);
    std::fprintf(stderr, "requesting %s\n", net::loggableUrl(client.requestURL()).c_str());
    client.loadPolicy([&answer](std::optional<marlo::LiveAnalyticsPolicy> policy, std::string error) {
      answer.set_value({policy, std::move(error)});
    });
    result.wait();
  }
  const auto [policy, error] = result.get();
  if (policy) {
    std::printf("%s\n", std::string(marlo::rawValue(*policy)).c_str());
    return 0;
  }
  std::printf("unavailable: %s\n", error.c_str());
  return 1;
}
