/*
 * Fetches the analytics policy with one GET and turns whatever comes back into a policy or an
 * error text. The constructor fixes the request URL; loadPolicy() gives the runner a job that
 * performs the transfer, has the result judged by liveAnalyticsPolicyAnswer() and posts the
 * outcome to the reply executor. Jobs and posted completions work through the shared State and not
 * through the client itself, so a completion may still be dequeued after the client is gone. The
 * closing flag in that state links the stages: it aborts transfers and silences completions.
 */
#include "Analytics/LiveAnalyticsPolicyClient.h"

#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>

#include "dispatch/background_runner.h"
#include "net/url.h"

#ifndef SV_DEFAULT_API_BASE_URL
#error "SV_DEFAULT_API_BASE_URL must be set by the build"
#endif

namespace marlo {

// Owned jointly by the client and its running jobs, so the options and the abort flag stay valid
// until the last job lets go. The options are const because worker threads read them without a
// lock. The executor is only referenced and has to outlive the jobs.
struct LiveAnalyticsPolicyClient::State {
  State(dispatch::Executor& e, Options o) : replyExecutor(e), options(std::move(o)) {}
  dispatch::Executor& replyExecutor;
  const Options options;
  // Set by the destructor: aborts the transfers in flight and drops their completions.
  std::atomic<bool> closing{false};
};

LiveAnalyticsPolicyAnswer decodeLiveAnalyticsPolicyResponse(std::string_view body) {
  // With exceptions off, a malformed or empty body gives a discarded value instead of a throw,
  // which the next line turns into an error text.
  const auto json = nlohmann::json::parse(body.begin(), body.end(), nullptr, /*allow_exceptions=*/false);
  if (json.is_discarded()) return {std::nullopt, "decoding: the body is not JSON"};
  if (!json.is_object()) return {std::nullopt, "decoding: the body is not a JSON object"};
  const auto it = json.find("analyticsPolicy");
  if (it == json.end()) return {std::nullopt, "decoding: analyticsPolicy is missing"};
  // get_ref() throws on a value of another type, so this check must come first:
  // {"analyticsPolicy": 1} ends here.
  if (!it->is_string()) return {std::nullopt, "decoding: analyticsPolicy is not a text"};
  const auto policy = fromRawValue<LiveAnalyticsPolicy>(it->get_ref<const std::string&>());
  if (!policy) return {std::nullopt, "decoding: analyticsPolicy is not a known policy"};
  return {*policy, {}};
}

LiveAnalyticsPolicyAnswer liveAnalyticsPolicyAnswer(const net::Result& result) {
  if (!result) return {std::nullopt, std::string(net::errorKindName(result.error.kind)) + ": " + result.error.message};
  const long status = result.response->status;
  // The range test looks at the status alone. A 204 with an empty body passes it and then fails in
  // the decoder as "not JSON", while a 302 is refused here.
  if (status < 200 || status > 299) return {std::nullopt, "invalidResponse: status " + std::to_string(status)};
  return decodeLiveAnalyticsPolicyResponse(result.response->body);
}

std::string LiveAnalyticsPolicyClient::defaultBaseURL() { return SV_DEFAULT_API_BASE_URL; }

std::string LiveAnalyticsPolicyClient::resolveBaseURL(const foundation::Dictionary* info,
                                                      const std::map<std::string, std::string>& environment) {
  std::string chosen = defaultBaseURL();
  if (const auto it = environment.find(std::string(kBaseURLVariable)); it != environment.end()) {
    chosen = it->second;
  } else if (const auto* value = foundation::find(info, std::string(kBaseURLInfoKey)); value && value->asString()) {
    chosen = *value->asString();
  }
  // The check runs once, on the source already chosen. An unusable variable therefore leads
  // straight to the default, even when the dictionary holds a good address.
  if (!net::parseUrl(chosen)) chosen = defaultBaseURL();
  return chosen;
}

LiveAnalyticsPolicyClient::LiveAnalyticsPolicyClient(const foundation::Dictionary* info,
                                                     const std::map<std::string, std::string>& environment,
                                                     dispatch::Executor& replyExecutor)
    : LiveAnalyticsPolicyClient(info, environment, replyExecutor, Options{}) {}

// requestURL_ is computed from baseURL_, and members are initialised in the order of their
// declaration, so baseURL_ must stay declared first.
LiveAnalyticsPolicyClient::LiveAnalyticsPolicyClient(const foundation::Dictionary* info,
                                                     const std::map<std::string, std::string>& environment,
                                                     dispatch::Executor& replyExecutor, Options options)
    : baseURL_(resolveBaseURL(info, environment)),
      requestURL_(net::appendingPath(baseURL_, kPath).value_or(baseURL_)),
      state_(std::make_shared<State>(replyExecutor, std::move(options))),
      runner_(std::make_unique<dispatch::BackgroundRunner>()) {}

LiveAnalyticsPolicyClient::~LiveAnalyticsPolicyClient() {
  // Raised before the join: the other way round, the join would wait for each transfer to finish
  // or time out by itself.
  state_->closing.store(true);
  // Joins the workers; a transfer in flight ends within about a second of the abort flag
  // (libcurl polls it).
  runner_.reset();
}

void LiveAnalyticsPolicyClient::loadPolicy(Completion done) {
  auto state = state_;
  runner_->run("analytics-policy", dispatch::Priority::utility,
                    [state, url = requestURL_, done = std::move(done)]() mutable {
                      net::Request request;
                      request.method = "GET";
                      request.url = url;
                      request.totalTimeout = state->options.timeout;
                      // Keeps the connect limit within the total one: with a total of 200 ms, a
                      // longer connect limit is cut to 200 ms and a shorter one stays.
                      request.connectTimeout = std::min(request.connectTimeout, state->options.timeout);
                      request.abort = &state->closing;
                      LiveAnalyticsPolicyAnswer answer;
                      // A standard exception from making or running the transport becomes an
                      // ordinary error answer, so the caller still gets its completion.
                      try {
                        const auto transport = state->options.makeTransport
                                                   ? state->options.makeTransport()
                                                   : std::unique_ptr<net::Transport>(new net::HttpsClient());
                        answer = liveAnalyticsPolicyAnswer(transport->perform(request));
                      } catch (const std::exception& e) {
                        answer = {std::nullopt, std::string("transport: ") + e.what()};
                      }
                      // Saves posting a completion that would do nothing. The posted one checks
                      // again, because the client can go while it waits in the queue.
                      if (state->closing.load()) return;
                      // Holds the state only weakly: a completion still queued when the client
                      // goes finds it gone and does nothing.
                      std::weak_ptr<State> weak = state;
                      state->replyExecutor.post([weak, done = std::move(done), answer = std::move(answer)]() mutable {
                        const auto s = weak.lock();
                        // Getting the state is not enough, since a job still running can keep it
                        // alive while the client is being destroyed. An empty `done` is skipped
                        // because calling an empty std::function throws.
                        if (!s || s->closing.load() || !done) return;
                        done(answer.policy, answer.error);
                      });
                    });
}

}  // namespace marlo
