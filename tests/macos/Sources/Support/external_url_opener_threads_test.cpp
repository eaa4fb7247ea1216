// The workspace may answer on any thread: many handlers racing from worker threads each log one
// line and report once, and every completion still runs on the main executor's thread.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "Fakes/RecordingLiveTelemetry.h"
#include "Support/LiveExternalURLOpener.h"
#include "dispatch/manual_executor.h"

namespace marlo {
namespace {

// Checks that the opener can be answered from several threads at once while its completions stay
// on one. The main thread first issues all the requests and collects their handlers, then eight
// workers each answer their own block of fifty, half with an error and half with success.
// Meanwhile the main thread drains the executor until each request has completed, and the totals
// are compared at the end.
TEST(ExternalURLOpenerThreads, HandlersFromWorkerThreadsCompleteOnMain) {
  constexpr int kThreads = 8;
  constexpr int kOpensPerThread = 50;
  auto log = std::make_shared<foundation::RecordingLogSink>();
  const auto previous = foundation::setProcessLogSink(log);

  dispatch::ManualExecutor main;
  std::mutex mutex;
  std::vector<appkit::OpenHandler> handlers;
  auto telemetry = std::make_shared<fakes::RecordingLiveTelemetry>();
  LiveExternalURLOpener opener(
      main,
      [&](const std::string&, const appkit::OpenConfiguration&, appkit::OpenHandler handler) {
        const std::lock_guard lock(mutex);
        handlers.push_back(std::move(handler));
      },
      telemetry);

  const std::thread::id mainThread = std::this_thread::get_id();
  // Plain ints are enough as long as completions run inside runPending on this thread; offMain
  // counts the ones that break that rule.
  int failedCompletions = 0, openedCompletions = 0, offMain = 0;
  for (int i = 0; i < kThreads * kOpensPerThread; ++i) {
    opener.open("https://site.example/" + std::to_string(i), "open-support", [&](bool opened) {
      if (std::this_thread::get_id() != mainThread) ++offMain;
      ++(opened ? openedCompletions : failedCompletions);
    });
  }

  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < kOpensPerThread; ++i) {
        // Each worker owns a separate block: t = 2 and i = 5 give index 105, inside 100 to 149, so
        // no handler is called twice.
        const std::size_t index = static_cast<std::size_t>(t * kOpensPerThread + i);
        appkit::OpenHandler handler;
        {
          const std::lock_guard lock(mutex);
          // The handler is moved out under the lock but called after it is released, so the
          // workers' answers can really overlap.
          handler = std::move(handlers[index]);
        }
        // Even indexes fail and odd ones succeed, which splits the 400 requests into 200 failures
        // and 200 successes.
        if (index % 2 == 0) {
          handler(appkit::OpenError{"xdg-open", 4, "appkit::XdgOpenExitStatus", "status 4"});
        } else {
          handler(std::nullopt);
        }
      }
    });
  }
  // The main thread keeps draining while the workers answer.
  while (openedCompletions + failedCompletions < kThreads * kOpensPerThread) {
    main.runPending();
    std::this_thread::yield();
  }
  for (std::thread& w : workers) w.join();
  main.runPending();

  EXPECT_EQ(failedCompletions, kThreads * kOpensPerThread / 2);
  EXPECT_EQ(openedCompletions, kThreads * kOpensPerThread / 2);
  EXPECT_EQ(offMain, 0);
  EXPECT_EQ(telemetry->events().size(), static_cast<std::size_t>(kThreads * kOpensPerThread / 2));
  EXPECT_EQ(log->entries().size(), static_cast<std::size_t>(kThreads * kOpensPerThread / 2));
  // The sink is process-wide, so the earlier one must go back before other tests log.
  foundation::setProcessLogSink(previous);
}

}  // namespace
}  // namespace marlo
