// The updater of a build with a feed (feed.h): on the user's request it fetches the signed feed,
// and when the feed names a newer version than this one it offers the release page. It never
// downloads or installs anything; the package manager does that on this platform.
//
// A check, from checkForUpdates() to the end of its session:
//
//   idle ──checkForUpdates()──▶ checking (worker thread: GET feed, GET feed.sig, verify, read)
//     ▲                              │ result posted to the main executor
//     │            newer ────────────┼──────── same or older ──── failed
//     │              │               │             │                 │
//     │   willShowUpdate(item, user) │       showUpToDate      showCheckFailed
//     │   showUpdateFound ─▶ open? ─▶ openReleasePage(url)          │
//     │              └───────────────┴────────────┴─────────────────┘
//     └──────────────────── willFinishUpdateSession() ◀── the user answered
//
// Both requests go through net::HttpsClient (https only, verification on, capped answers) and
// share one time-out, Options::timeout (tests use a short one). A non-2xx answer, a transport
// error, a bad signature or a malformed feed all end as a failed check, logged with its reason
// under "com.marlo.live" / "updater"; nothing from the feed is logged but its version.
//
// Threads: main thread only (the thread of `mainExecutor`), except the fetch, which runs on a
// worker of its own. Checks are user-initiated only: nothing is scheduled. canCheckForUpdates()
// is false until start(), and while a session runs. Destroying the updater aborts a fetch in
// flight and joins its worker (within about a second); a result or answer that arrives later
// does nothing.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "dispatch/background_runner.h"
#include "dispatch/executor.h"
#include "net/https_client.h"
#include "updater/delegates.h"
#include "updater/feed.h"
#include "updater/user_driver.h"

namespace updater {

struct CheckOutcome {
  enum class Kind { updateFound, upToDate, failed };
  Kind kind = Kind::failed;
  std::optional<UpdateItem> item;  // updateFound only
  std::string reason;              // failed only: for the log, never holds a URL
};
const char* checkOutcomeName(CheckOutcome::Kind kind) noexcept;

// One check, synchronously: both requests within `timeout`, then the signature and the version.
// `abort` (may be null) ends a transfer in flight.
CheckOutcome checkFeed(const FeedConfiguration& config, net::Transport& transport, std::chrono::milliseconds timeout,
                       const std::atomic<bool>* abort = nullptr);

struct FeedUpdaterOptions {
  // One transport per check. Null: an HttpsClient trusting the system's certificates.
  std::function<std::unique_ptr<net::Transport>()> makeTransport;
  std::chrono::milliseconds timeout{15'000};
  // Where the fetch runs. Null: a worker thread of the updater's own (tests pass a
  // DeferredRunner and run it themselves). A given runner outlives the updater.
  dispatch::Runner* runner = nullptr;
};

class FeedUpdater final : public Updater {
 public:
  using Options = FeedUpdaterOptions;
  // Opens a release page in the browser (the application's workspace opener).
  using OpenReleasePage = std::function<void(const std::string& url)>;

  // `delegate` outlives the updater.
  FeedUpdater(FeedConfiguration config, std::shared_ptr<UserDriver> driver, UserDriverDelegate& delegate,
              OpenReleasePage openReleasePage, dispatch::Executor& mainExecutor, Options options = {});
  ~FeedUpdater() override;
  FeedUpdater(const FeedUpdater&) = delete;
  FeedUpdater& operator=(const FeedUpdater&) = delete;

  void start() { started_ = true; }
  bool canCheckForUpdates() const override { return started_ && !inSession_; }
  void checkForUpdates() override;

  const FeedConfiguration& configuration() const { return config_; }

 private:
  struct Worker;
  void finish(CheckOutcome outcome);
  void endSession();

  const FeedConfiguration config_;
  std::shared_ptr<UserDriver> driver_;
  UserDriverDelegate& delegate_;
  OpenReleasePage openReleasePage_;
  dispatch::Executor& executor_;
  std::shared_ptr<Worker> worker_;
  std::unique_ptr<dispatch::BackgroundRunner> runner_;
  bool started_ = false;
  bool inSession_ = false;
  std::shared_ptr<FeedUpdater*> self_;  // held weakly by posted results and the driver's answers
};

// Owns the updater of this build: a FeedUpdater when the information dictionary configures a
// feed (feedConfiguration()), else a NullUpdater. The updater delegate is not taken: neither
// updater installs anything, so neither has a question for it.
class StandardUpdaterController final : public UpdaterController {
 public:
  // `info` may be null; it is read here and not kept.
  StandardUpdaterController(const foundation::Dictionary* info, std::shared_ptr<UserDriver> driver,
                            UserDriverDelegate& delegate, FeedUpdater::OpenReleasePage openReleasePage,
                            dispatch::Executor& mainExecutor, FeedUpdater::Options options = {});

  void start() override;
  std::shared_ptr<Updater> updater() const override { return updater_; }
  // The feed updater, or null without a feed.
  FeedUpdater* feedUpdater() const { return feed_.get(); }

 private:
  std::shared_ptr<FeedUpdater> feed_;
  std::shared_ptr<Updater> updater_;
};

}  // namespace updater
