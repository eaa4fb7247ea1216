// The termination protocol between the application and its delegate, the activation source's
// observer rounds, and the termination signals inside this process (no event loop needed).
#include <gtest/gtest.h>

#include <signal.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "appkit/activation_source.h"
#include "appkit/live_application.h"
#include "appkit/termination_signals.h"

using appkit::LiveApplication;
using appkit::TerminateReply;
using appkit::TerminationState;

namespace {

// Answers termination requests from a prepared list and writes each call to a log owned by the
// test. The exit callback writes to the same log, so the order between delegate calls and the exit
// can be compared as one list.
class ScriptedDelegate final : public appkit::ApplicationDelegate {
 public:
  ScriptedDelegate(std::vector<std::string>& log, std::deque<TerminateReply> answers,
                   std::function<void(LiveApplication&)> whileAsking)
      : log_(log), answers_(std::move(answers)), whileAsking_(std::move(whileAsking)) {}

  void applicationDidFinishLaunching(LiveApplication&) override { log_.push_back("launched"); }
  TerminateReply applicationShouldTerminate(LiveApplication& app) override {
    log_.push_back("should-terminate");
    // Runs before an answer is taken, to imitate a delegate that calls back into the application
    // while being asked. Were the application to ask again from inside this call, the log would
    // show a second "should-terminate".
    if (whileAsking_) whileAsking_(app);
    if (answers_.empty()) return TerminateReply::now;
    const TerminateReply answer = answers_.front();
    answers_.pop_front();
    return answer;
  }
  void applicationWillTerminate(LiveApplication&) override { log_.push_back("will-terminate"); }

 private:
  std::vector<std::string>& log_;
  std::deque<TerminateReply> answers_;
  std::function<void(LiveApplication&)> whileAsking_;
};

// The calls a case can make on the application, run in the order listed.
enum class Step { launch, terminate, replyTrue, replyFalse };

// One row of the protocol table: the delegate's behaviour, the calls to make, then the exact log
// and the state that must result.
struct TerminationCase {
  const char* name;
  bool withDelegate;
  std::deque<TerminateReply> answers;  // then "now" once they run out
  // May be empty; the delegate then simply answers.
  std::function<void(LiveApplication&)> whileAsking;
  std::vector<Step> steps;
  std::vector<std::string> expected;
  TerminationState finalState;
};

constexpr auto now = TerminateReply::now;
constexpr auto later = TerminateReply::later;

// Rows repeat calls on purpose, to show that they add nothing. In the "later" row, two requests
// log two "should-terminate" entries and the first true reply logs "will-terminate" and "exit 0";
// the second reply and the third request leave no trace.
const std::vector<TerminationCase> kTerminationCases = {
    {"no delegate: terminates at once, once", false, {}, {},
     {Step::terminate, Step::terminate},
     {"exit 0"}, TerminationState::terminated},
    {"now: will-terminate then exit; launching is told once", true, {now}, {},
     {Step::launch, Step::launch, Step::terminate, Step::terminate},
     {"launched", "should-terminate", "will-terminate", "exit 0"}, TerminationState::terminated},
    {"later: a repeated request asks again; the reply ends it once", true, {later, later}, {},
     {Step::terminate, Step::terminate, Step::replyTrue, Step::replyTrue, Step::terminate},
     {"should-terminate", "should-terminate", "will-terminate", "exit 0"}, TerminationState::terminated},
    {"later then a false reply: running again until asked anew", true, {later}, {},
     {Step::terminate, Step::replyFalse},
     {"should-terminate"}, TerminationState::running},
    {"a false reply, then a request answered now", true, {later, now}, {},
     {Step::terminate, Step::replyFalse, Step::terminate},
     {"should-terminate", "should-terminate", "will-terminate", "exit 0"}, TerminationState::terminated},
    {"a reply with nothing deferred is ignored", true, {later}, {},
     {Step::replyTrue, Step::terminate},
     {"should-terminate"}, TerminationState::awaitingReply},
    {"a reply given before answering later counts once answered", true, {later},
     [](LiveApplication& app) { app.replyToShouldTerminate(true); },
     {Step::terminate},
     {"should-terminate", "will-terminate", "exit 0"}, TerminationState::terminated},
    {"a request made while the delegate answers is covered by that answer", true, {later},
     [](LiveApplication& app) { app.terminate(); },
     {Step::terminate},
     {"should-terminate"}, TerminationState::awaitingReply},
};

}  // namespace

TEST(LiveApplication, TerminationProtocolTable) {
  for (const auto& c : kTerminationCases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> log;
    // The exit callback records the code and returns, so the steps after a termination still run
    // and can show that it happens only once.
    LiveApplication app([&log](int code) { log.push_back("exit " + std::to_string(code)); });
    // The delegate gets its own copy of the answers, so using them up does not alter the shared
    // table.
    ScriptedDelegate delegate(log, c.answers, c.whileAsking);
    // Without this call the application has no delegate, and the log then holds only the exit
    // entry.
    if (c.withDelegate) app.setDelegate(&delegate);
    for (const Step step : c.steps) {
      switch (step) {
        case Step::launch: app.finishLaunching(); break;
        case Step::terminate: app.terminate(); break;
        case Step::replyTrue: app.replyToShouldTerminate(true); break;
        case Step::replyFalse: app.replyToShouldTerminate(false); break;
      }
    }
    EXPECT_EQ(log, c.expected);
    EXPECT_EQ(app.terminationState(), c.finalState);
  }
}

TEST(AppActivationSource, CallsObserversInOrderAndHonoursChangesMadeDuringARound) {
  appkit::AppActivationSource source;  // no application: fed by hand
  std::vector<std::string> log;
  // Declared before the first observer because that lambda captures it by reference. The real
  // token is assigned further down, before any round starts.
  appkit::AppActivationSource::Token second = 0;
  source.addObserver([&] {
    log.push_back("first");
    source.removeObserver(second);
    source.addObserver([&] { log.push_back("added-in-round"); });
  });
  second = source.addObserver([&] { log.push_back("second"); });
  const auto third = source.addObserver([&] { log.push_back("third"); });
  // In this round "first" removes "second" before its turn and adds a new observer. The removed
  // one is skipped at once, while the new one has to wait for the next round.
  source.didBecomeActive();
  EXPECT_EQ(log, (std::vector<std::string>{"first", "third"}));

  log.clear();
  source.removeObserver(third);
  source.removeObserver(third);  // twice is harmless
  // "first" runs again here and adds yet another observer, but just one "added-in-round" is
  // logged, since the newest again waits its turn.
  source.didBecomeActive();
  EXPECT_EQ(log, (std::vector<std::string>{"first", "added-in-round"}));
}

namespace {
// Does nothing when called; its address serves as a mark to tell whether a previous handler was
// put back.
void recordingHandler(int) {}
}  // namespace

TEST(TerminationSignals, TurnsSignalsIntoBytesAndLeavesSigquitAlone) {
  struct sigaction custom {};
  custom.sa_handler = recordingHandler;
  sigemptyset(&custom.sa_mask);
  // With the default action in place beforehand, a handler that was restored could not be told
  // from one that was merely reset, so a custom one goes in first.
  for (const int s : appkit::TerminationSignals::kSignals) ASSERT_EQ(sigaction(s, &custom, nullptr), 0);
  struct sigaction quitBefore {};
  // A null new action only reads the current one, so SIGQUIT itself is left unchanged here.
  sigaction(SIGQUIT, nullptr, &quitBefore);

  {
    // Nothing delivered: the previous handlers come back.
    appkit::TerminationSignals quiet;
    ASSERT_TRUE(quiet.isInstalled());
    EXPECT_EQ(quiet.takePending(), 0u);
  }
  struct sigaction after {};
  sigaction(SIGTERM, nullptr, &after);
  EXPECT_EQ(after.sa_handler, recordingHandler);

  {
    appkit::TerminationSignals signalled;
    ASSERT_TRUE(signalled.isInstalled());
    struct sigaction quit {};
    sigaction(SIGQUIT, nullptr, &quit);
    EXPECT_EQ(quit.sa_handler, quitBefore.sa_handler);
    // raise() returns only after the handler has run in this thread, so the bytes are there to be
    // read without waiting.
    for (const int s : appkit::TerminationSignals::kSignals) raise(s);
    raise(SIGTERM);
    // One for each listed signal plus one for the extra SIGTERM: repeats are counted, not merged.
    // Taking them also empties the store, so the next call gives 0.
    EXPECT_EQ(signalled.takePending(), 4u);
    EXPECT_EQ(signalled.takePending(), 0u);
  }
  // A termination signal arrived: the process is ending, and a repeated one is ignored.
  for (const int s : appkit::TerminationSignals::kSignals) {
    // By now the object is destroyed. Unlike the quiet case above, the custom handler does not
    // come back, because signals were delivered while it was installed.
    sigaction(s, nullptr, &after);
    EXPECT_EQ(after.sa_handler, SIG_IGN) << s;
    // Puts back the default action, so that later tests in this process do not run with
    // termination signals ignored.
    signal(s, SIG_DFL);
  }
}
