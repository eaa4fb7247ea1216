// A reader polling a file that another thread keeps replacing sees whole versions only.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "foundation/files.h"
#include "test_dir.h"

// One thread replaces the file 300 times while the test thread reads it back, rebuilds the version
// each read claims to be and compares the whole text.
TEST(AtomicWriteThreads, ReaderNeverSeesAPartialFile) {
  TestDir dir;
  const auto target = dir.path() / "status.json";
  // The padding length varies with i, so a mix of two versions shows up in size as well as in
  // number.
  auto version = [](int i) { return "{\"n\":" + std::to_string(i) + ",\"pad\":\"" + std::string(4096 + i % 97, 'p') + "\"}"; };
  ASSERT_TRUE(foundation::writeFileAtomically(target, version(0)));

  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 1; i <= 300; ++i) foundation::writeFileAtomically(target, version(i));
    done = true;
  });
  int reads = 0;
  while (!done.load()) {
    const auto r = foundation::readRegularFile(target, 1 << 20);
    ASSERT_TRUE(r) << foundation::readErrorName(r.error);
    const std::string& text = *r.bytes;
    const auto comma = text.find(',');
    ASSERT_NE(comma, std::string::npos) << text.substr(0, 40);
    // The number starts after the five characters {"n": and runs up to the comma.
    const int n = std::stoi(text.substr(5, comma - 5));
    ASSERT_EQ(text, version(n));
    ++reads;
  }
  writer.join();
  EXPECT_GT(reads, 0);
}
