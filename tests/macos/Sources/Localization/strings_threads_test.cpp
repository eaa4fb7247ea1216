// One LiveStrings read from several threads at once, and concurrent first use of current():
// the table, the bundle and ICU's formatters are shared by every copy.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "Localization/LiveStrings.h"
#include "strings_fixture.h"

using namespace marlo;

TEST(StringsThreads, CopiesAreReadFromManyThreads) {
  StringsBundle bundle;
  bundle.table("fr.lproj", everyKeyTable());
  const auto strings =
      LiveStrings::forLanguage(bundle.main(), LiveInterfaceLanguage::fr, LiveFormattingLocale::named("fr_FR"));
  constexpr int kThreads = 4, kRounds = 2000;
  std::atomic<int> wrong{0};
  std::atomic<const LiveStrings*> firstCurrent{nullptr};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const LiveStrings* current = &LiveStrings::current();
      const LiveStrings* expected = nullptr;
      if (!firstCurrent.compare_exchange_strong(expected, current) && expected != current) ++wrong;
      const LiveStrings copy = strings;  // a copy per thread, sharing the table
      for (int i = 0; i < kRounds; ++i) {
        if (copy.text(LiveStringKey::mixerMute, {std::to_string(t)}) != "<mixer.mute " + std::to_string(t) + ">") ++wrong;
        if (copy.percentage(0.5) != "50\u00A0%") ++wrong;
        if (copy.chunkDuration(LiveChunkMode::chunk2X) != "1,5 s") ++wrong;
        if (copy.decimal(i * 0.5, 1).empty()) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}
