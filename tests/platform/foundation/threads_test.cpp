// Concurrent use of user defaults (a reader of the file during writes always parses it) and of
// the notification center (removal waits for callbacks running elsewhere).
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "foundation/notification_center.h"
#include "foundation/user_defaults.h"
#include "test_dir.h"

using foundation::Value;

TEST(UserDefaultsThreads, ReaderDuringWritesAlwaysParsesTheFile) {
  TestDir dir;
  const auto file = dir.path() / "com.marlo.live.json";
  auto defaults = foundation::UserDefaults::atPath(file);
  defaults->set("seed", Value("x"));
  // A value big enough that a non-atomic write would be seen half done.
  const std::string payload(64 * 1024, 'p');

  std::atomic<bool> done{false};
  std::atomic<int> reads{0}, torn{0};
  std::thread reader([&] {
    while (!done.load()) {
      std::ifstream in(file, std::ios::binary);
      std::stringstream s;
      s << in.rdbuf();
      if (!foundation::parseDefaultsJson(s.str())) ++torn;
      ++reads;
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < 25; ++i) {
        defaults->set("writer-" + std::to_string(w), Value(payload + std::to_string(i)));
        (void)defaults->string("seed");
      }
    });
  }
  for (auto& t : writers) t.join();
  done = true;
  reader.join();
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(torn.load(), 0);
  const auto reopened = foundation::UserDefaults::atPath(file);
  for (int w = 0; w < 4; ++w) EXPECT_EQ(reopened->string("writer-" + std::to_string(w)), payload + "24");
  // No temporary files are left behind.
  int files = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++files;
  EXPECT_EQ(files, 1);
}

TEST(NotificationCenterThreads, RemovalWaitsForACallbackRunningOnAnotherThread) {
  foundation::NotificationCenter center;
  std::atomic<bool> inside{false}, finished{false};
  std::atomic<bool> release{false};
  const auto token = center.addObserver("n", nullptr, nullptr, [&](const auto&) {
    inside = true;
    while (!release.load()) std::this_thread::yield();
    finished = true;
  });
  std::thread poster([&] { center.post({"n", nullptr, {}}); });
  while (!inside.load()) std::this_thread::yield();
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    release = true;
  });
  center.removeObserver(token);
  EXPECT_TRUE(finished.load());  // removal returned only after the callback ended
  poster.join();
  releaser.join();
}

TEST(NotificationCenterThreads, FourPostersAndChurningObservers) {
  foundation::NotificationCenter center;
  std::atomic<long> delivered{0};
  const auto stable = center.addObserver("tick", nullptr, nullptr, [&](const auto&) { ++delivered; });
  std::atomic<bool> stop{false};
  std::thread churn([&] {
    while (!stop.load()) {
      const auto t = center.addObserver("tick", nullptr, nullptr, [](const auto&) {});
      center.removeObserver(t);
    }
  });
  std::vector<std::thread> posters;
  for (int p = 0; p < 4; ++p) {
    posters.emplace_back([&] {
      for (int i = 0; i < 500; ++i) center.post({"tick", nullptr, {}});
    });
  }
  for (auto& t : posters) t.join();
  stop = true;
  churn.join();
  center.removeObserver(stable);
  EXPECT_EQ(delivered.load(), 2000);
}
