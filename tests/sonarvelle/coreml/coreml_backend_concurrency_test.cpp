// Backends opened and run on several threads at once: the load completion crosses threads, and
// the runtime, its records and the log are shared by all of them.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "coreml/coreml_backend.h"
#include "ml/fake_runtime.h"
#include "ml/ml.h"

namespace {

// The second output is the memory input plus 1, so a chain of runs counts itself in the memory.
const std::string kModel = std::string(ml::FakeRuntime::kMagic) +
                           R"({"inputs":[{"name":"input","type":"float32","shape":[4]},{"name":"memory","type":"float32","shape":[2]}],)"
                           R"("outputs":[{"name":"output","type":"float32","shape":[8]},)"
                           R"({"name":"memory_out","type":"float32","shape":[2],"source":"memory","add":1}]})";
const std::string kFailing = std::string(ml::FakeRuntime::kMagic) + R"({"failLoad":true})";

TEST(CoreMLBackendConcurrency, OpensAndRunsOnManyThreads) {
  auto runtime = std::make_shared<ml::FakeRuntime>();
  ml::ScopedRuntime scoped(runtime);
  std::mutex logMutex;
  std::size_t logged = 0;
  // Loads on different threads can log at the same moment, hence the lock around the plain
  // counter.
  ml::setLogSink([&](std::string_view) {
    std::lock_guard lock(logMutex);
    ++logged;
  });

  constexpr int kThreads = 4, kBackends = 6, kRuns = 20;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int b = 0; b < kBackends; ++b) {
        // Backends 2 and 5 of each thread get the failing model, so good and failing loads
        // overlap.
        const std::string& text = (b % 3 == 2) ? kFailing : kModel;
        // The shapes give 4 input and 8 output elements, and 8 bytes are the two floats of memory.
        sv::CoreMLBackend backend(text.data(), static_cast<std::uint32_t>(text.size()), false, false, {1, 1, 1, 4},
                                  {2, 1, 1, 4}, false, 8);
        if (b % 3 == 2) {
          if (!backend.error) ++failures;
          continue;
        }
        if (backend.error) {
          ++failures;
          continue;
        }
        float in[4] = {1, 2, 3, float(t)}, out[8] = {}, memory[2][2] = {{0, 0}, {0, 0}};
        for (int r = 0; r < kRuns; ++r) {
          // The two memory slots swap roles on each run: run 0 reads slot 0 and writes slot 1, run
          // 1 goes back. The last run, 19, writes slot 0, so the count of 20 is found there; kRuns
          // has to stay even for the check below.
          if (backend.run(in, out, memory[r & 1], memory[1 - (r & 1)]) != nullptr) ++failures;
        }
        if (memory[0][0] != kRuns) ++failures;
      }
    });
  }
  // Meanwhile the device list changes under the backends choosing their names.
  for (int i = 0; i < 50; ++i) runtime->setComputeDevices(i % 2 ? std::vector<ml::ComputeDevice>{{ml::ComputeDeviceKind::Gpu, "gpu"}}
                                                               : std::vector<ml::ComputeDevice>{});
  // Joining comes first because logged is read without the lock afterwards, and the sink refers to
  // locals of this test.
  for (auto& th : threads) th.join();
  ml::setLogSink({});

  EXPECT_EQ(failures.load(), 0);
  // One line per failed load: 4 threads times 2 failing backends make 8.
  EXPECT_EQ(logged, static_cast<std::size_t>(kThreads * (kBackends / 3)));
  // Failed loads leave a configuration record too, so all 24 openings count.
  EXPECT_EQ(runtime->configurations().size(), static_cast<std::size_t>(kThreads * kBackends));
}

}  // namespace
