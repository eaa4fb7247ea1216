/*
 * Runs one update check per session: a worker fetches the feed and its signature and compares
 * versions, then the main executor shows the outcome through the user driver. checkForUpdates
 * opens the session, finish picks the message, and the user's answer leads to endSession. The
 * worker holds shared data and a weak token instead of the updater itself, so a result or answer
 * that arrives after destruction finds nothing to call. StandardUpdaterController chooses between
 * this updater and NullUpdater.
 */
#include "updater/feed_updater.h"

#include <algorithm>

#include "foundation/log.h"

namespace updater {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

const foundation::Logger& updaterLog() {
  static const foundation::Logger log(foundation::kSubsystem, "updater");
  return log;
}

// GETs `url` within what is left until `deadline`; the body, or why not.
struct Fetched {
  std::string body;
  std::string error;  // empty on success
};

Fetched fetch(net::Transport& transport, const std::string& url, std::size_t cap, Clock::time_point deadline,
              const std::atomic<bool>* abort) {
  // Rounded down to whole milliseconds, so less than one millisecond counts as no time left and no
  // request is sent.
  const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
  if (left <= milliseconds(0)) return {{}, "timeout: no time left for the request"};
  net::Request request;
  request.url = url;
  request.headers = {{"Cache-Control", "no-cache"}};
  request.totalTimeout = left;
  // Connecting may not outlast the request as a whole, so the shorter of the two limits applies.
  request.connectTimeout = std::min(request.connectTimeout, left);
  request.abort = abort;
  net::Result result;
  try {
    result = transport.perform(request);
  } catch (const std::exception& e) {
    // A transport exception becomes an error text, so checkFeed treats it like a bad status.
    return {{}, std::string("transport: ") + e.what()};
  }
  if (!result) return {{}, std::string(net::errorKindName(result.error.kind)) + ": " + result.error.message};
  const long status = result.response->status;
  if (status < 200 || status > 299) return {{}, "status " + std::to_string(status)};
  // The limit is inclusive, as in readFeed: a body of exactly cap bytes passes.
  if (result.response->body.size() > cap) return {{}, "the answer is larger than " + std::to_string(cap) + " bytes"};
  return {std::move(result.response->body), {}};
}

CheckOutcome failed(std::string reason) { return {CheckOutcome::Kind::failed, std::nullopt, std::move(reason)}; }

}  // namespace

const char* checkOutcomeName(CheckOutcome::Kind kind) noexcept {
  switch (kind) {
    case CheckOutcome::Kind::updateFound: return "update-found";
    case CheckOutcome::Kind::upToDate: return "up-to-date";
    case CheckOutcome::Kind::failed: return "failed";
  }
  return "failed";
}

// Blocks during both downloads, so it belongs on the worker. It touches only its arguments, never
// the FeedUpdater.
CheckOutcome checkFeed(const FeedConfiguration& config, net::Transport& transport, milliseconds timeout,
                       const std::atomic<bool>* abort) {
  // One deadline covers both requests: with a timeout of 10 s and a feed that takes 7 s, the
  // signature has 3 s left.
  const auto deadline = Clock::now() + timeout;
  auto feed = fetch(transport, config.feedURL, kMaxFeedBytes, deadline, abort);
  if (!feed.error.empty()) return failed("feed: " + feed.error);
  auto signature = fetch(transport, config.signatureURL, kMaxSignatureFileBytes, deadline, abort);
  if (!signature.error.empty()) return failed("signature: " + signature.error);

  auto read = readFeed(feed.body, signature.body, config.publicKey);
  if (const auto* failure = std::get_if<FeedFailure>(&read)) {
    return failed(std::string(feedErrorName(failure->error)) + ": " + failure->reason);
  }
  auto& item = std::get<FeedItem>(read);
  // An older version in the feed also counts as up to date, so a downgrade is not offered. 1.2.0
  // in the feed against a current 1.2 compares equal and gives no update.
  if (item.version <= config.currentVersion) return {CheckOutcome::Kind::upToDate, std::nullopt, {}};
  return {CheckOutcome::Kind::updateFound, UpdateItem{item.version.text(), item.releasePage}, {}};
}

// What the worker thread shares with the updater.
struct FeedUpdater::Worker {
  Worker(FeedConfiguration c, Options o) : config(std::move(c)), options(std::move(o)) {}
  FeedConfiguration config;
  Options options;
  // Set by the destructor: aborts the fetch in flight and drops its result.
  std::atomic<bool> closing{false};
};

// Members initialize in declaration order, so config_ must be declared before worker_, which moves
// config away, and worker_ before runner_, which reads its options. A BackgroundRunner is created
// only when the options bring no runner.
FeedUpdater::FeedUpdater(FeedConfiguration config, std::shared_ptr<UserDriver> driver, UserDriverDelegate& delegate,
                         OpenReleasePage openReleasePage, dispatch::Executor& mainExecutor, Options options)
    : config_(config),
      driver_(std::move(driver)),
      delegate_(delegate),
      openReleasePage_(std::move(openReleasePage)),
      executor_(mainExecutor),
      worker_(std::make_shared<Worker>(std::move(config), std::move(options))),
      runner_(worker_->options.runner ? nullptr : std::make_unique<dispatch::BackgroundRunner>()),
      self_(std::make_shared<FeedUpdater*>(this)) {}

// Dropping the token first makes queued results and open message callbacks do nothing. The flag
// must be set before the join, or the join could wait for the rest of the timeout. With a runner
// from the options there is nothing to join, and a late task relies on the flag and the token
// alone.
FeedUpdater::~FeedUpdater() {
  self_.reset();
  worker_->closing.store(true);
  runner_.reset();  // joins the worker
}

void FeedUpdater::checkForUpdates() {
  if (!canCheckForUpdates()) return;
  // Raised before the task is handed over, so the session is already open even if the runner
  // executes the task at once.
  inSession_ = true;
  updaterLog().info("operation=check-for-updates state=checking version=%{public}s", {config_.currentVersion.text()});
  dispatch::Runner& runner = worker_->options.runner ? *worker_->options.runner : *runner_;
  runner.run("update-check", dispatch::Priority::userInitiated,
             [worker = worker_, self = std::weak_ptr<FeedUpdater*>(self_), &executor = executor_]() mutable {
               CheckOutcome outcome;
               try {
                 auto transport = worker->options.makeTransport ? worker->options.makeTransport()
                                                                : std::make_unique<net::HttpsClient>();
                 outcome = checkFeed(worker->config, *transport, worker->options.timeout, &worker->closing);
               } catch (const std::exception& e) {
                 // An exception still yields an outcome, so finish runs and the session can end.
                 outcome = failed(std::string("transport: ") + e.what());
               }
               if (worker->closing.load()) return;
               executor.post([self, outcome = std::move(outcome)]() mutable {
                 // The token is locked here, on the executor, and not on the worker, so the
                 // updater is used only on its own thread.
                 if (const auto alive = self.lock()) (*alive)->finish(std::move(outcome));
               });
             });
}

// Leaves the session open: it ends when the driver reports the user's answer, not when the message
// appears.
void FeedUpdater::finish(CheckOutcome outcome) {
  const std::weak_ptr<FeedUpdater*> self = self_;
  const auto& current = config_.currentVersion.text();
  switch (outcome.kind) {
    case CheckOutcome::Kind::updateFound: {
      const UpdateItem item = *outcome.item;
      updaterLog().info("operation=check-for-updates state=update-found version=%{public}s", {item.version});
      delegate_.willShowUpdate(item, UserUpdateState{true});
      // The page is captured by value because item is gone once finish returns, long before the
      // user answers.
      driver_->showUpdateFound(item, current, [self, page = item.releasePage](UpdateChoice choice) {
        const auto alive = self.lock();
        if (!alive) return;
        if (choice == UpdateChoice::openReleasePage && (*alive)->openReleasePage_) (*alive)->openReleasePage_(page);
        (*alive)->endSession();
      });
      return;
    }
    case CheckOutcome::Kind::upToDate:
      updaterLog().info("operation=check-for-updates state=up-to-date version=%{public}s", {current});
      driver_->showUpToDate(current, [self] {
        if (const auto alive = self.lock()) (*alive)->endSession();
      });
      return;
    case CheckOutcome::Kind::failed:
      updaterLog().error("operation=check-for-updates state=failed reason=%{public}s", {outcome.reason});
      driver_->showCheckFailed([self] {
        if (const auto alive = self.lock()) (*alive)->endSession();
      });
      return;
  }
}

// A second call does nothing, so the delegate hears of each session's end once. The flag is
// cleared first, so the delegate already finds the session closed.
void FeedUpdater::endSession() {
  if (!inSession_) return;
  inSession_ = false;
  delegate_.willFinishUpdateSession();
}

StandardUpdaterController::StandardUpdaterController(const foundation::Dictionary* info,
                                                     std::shared_ptr<UserDriver> driver, UserDriverDelegate& delegate,
                                                     FeedUpdater::OpenReleasePage openReleasePage,
                                                     dispatch::Executor& mainExecutor, FeedUpdater::Options options) {
  // Without a valid configuration feed_ stays null and updater_ gets a NullUpdater, so updater_
  // can be used without a null check.
  if (auto config = feedConfiguration(info)) {
    feed_ = std::make_shared<FeedUpdater>(std::move(*config), std::move(driver), delegate, std::move(openReleasePage),
                                          mainExecutor, std::move(options));
    updater_ = feed_;
  } else {
    updater_ = std::make_shared<NullUpdater>();
  }
}

void StandardUpdaterController::start() {
  if (feed_) {
    feed_->start();
  } else {
    updaterLog().info("operation=start-updater state=off reason=no-feed");
  }
}

}  // namespace updater
