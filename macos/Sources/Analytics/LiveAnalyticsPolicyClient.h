// Asks the product's web service whether analytics may start before the user has decided: one
// GET of "api/live/v1/analytics-policy" under the service's base address, answered by a JSON
// object such as {"analyticsPolicy": "consent_required"}.
//
// Base address, chosen once at construction: MARLO_LIVE_API_BASE_URL from the environment as it
// stands (not trimmed; present but empty counts), else the information dictionary's
// MarloLiveAPIBaseURL when it is a text, else the build's default (the CMake setting
// SV_DEFAULT_API_BASE_URL, "https://127.0.0.1:9/" unless release packaging sets it). A text that
// is not an absolute URL gives the default. The path is appended as path components, so the
// base's own path and query stay: ".../x" and ".../x/" both ask for ".../x/api/live/v1/...".
//
// The request: GET, no body, no extra headers, nothing cached, a total time-out of 5 s
// (Options::timeout in tests), over net::HttpsClient, so only https is ever sent: an http://
// base is refused before anything is sent, and counts as a failed request. Answers:
//   2xx      the body decoded: an object whose "analyticsPolicy" is exactly "automatic" or
//            "consent_required"; other keys are ignored; anything else is a decoding error
//   other    "invalidResponse"; the body is not read
//   no answer  the transport's error
// The client never retries.
//
// Threads: loadPolicy() may be called from any thread and returns at once; the request runs on
// a worker thread of its own, and `done` is posted to the executor given at construction (the
// main executor in the application). Destroying the client aborts every request in flight and
// joins its worker; completions not yet run by then never run.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "Analytics/LiveAnalyticsPolicyLoading.h"
#include "dispatch/background_runner.h"
#include "dispatch/executor.h"
#include "foundation/value.h"
#include "net/https_client.h"

namespace marlo {

// What one request came to: a policy, or none and why.
struct LiveAnalyticsPolicyAnswer {
  std::optional<LiveAnalyticsPolicy> policy;
  std::string error;  // empty with a policy
};

// The policy in a 2xx body, or a "decoding: ..." error. Any bytes.
LiveAnalyticsPolicyAnswer decodeLiveAnalyticsPolicyResponse(std::string_view body);
// What a transport result means: decoded for 2xx, "invalidResponse: status N" for any other
// status, "<error kind>: <message>" without an answer.
LiveAnalyticsPolicyAnswer liveAnalyticsPolicyAnswer(const net::Result& result);

class LiveAnalyticsPolicyClient final : public LiveAnalyticsPolicyLoading {
 public:
  static constexpr std::chrono::milliseconds kTimeout{5'000};
  static constexpr std::string_view kPath = "api/live/v1/analytics-policy";
  static constexpr std::string_view kBaseURLVariable = "MARLO_LIVE_API_BASE_URL";
  static constexpr std::string_view kBaseURLInfoKey = "MarloLiveAPIBaseURL";

  struct Options {
    // One transport per request. Null: an HttpsClient trusting the system's CAs.
    std::function<std::unique_ptr<net::Transport>()> makeTransport;
    std::chrono::milliseconds timeout = kTimeout;
  };

  // `info` may be null (a bundle without an information dictionary).
  LiveAnalyticsPolicyClient(const foundation::Dictionary* info, const std::map<std::string, std::string>& environment,
                            dispatch::Executor& replyExecutor);
  LiveAnalyticsPolicyClient(const foundation::Dictionary* info, const std::map<std::string, std::string>& environment,
                            dispatch::Executor& replyExecutor, Options options);
  ~LiveAnalyticsPolicyClient() override;
  LiveAnalyticsPolicyClient(const LiveAnalyticsPolicyClient&) = delete;
  LiveAnalyticsPolicyClient& operator=(const LiveAnalyticsPolicyClient&) = delete;

  // The build's default base address.
  static std::string defaultBaseURL();
  static std::string resolveBaseURL(const foundation::Dictionary* info,
                                    const std::map<std::string, std::string>& environment);

  const std::string& apiBaseURL() const { return baseURL_; }
  const std::string& requestURL() const { return requestURL_; }

  void loadPolicy(Completion done) override;

 private:
  struct State;
  const std::string baseURL_;
  const std::string requestURL_;
  std::shared_ptr<State> state_;
  std::unique_ptr<dispatch::BackgroundRunner> runner_;  // joined by the destructor
};

}  // namespace marlo
