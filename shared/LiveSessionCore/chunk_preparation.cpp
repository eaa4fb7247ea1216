#include "chunk_preparation.h"

#include <live_clock.h>

#include <exception>
#include <utility>

namespace live {
namespace {

std::atomic<std::uint32_t> g_running{0};

constexpr std::uint64_t kFinishPollNs = 1'000'000;

}  // namespace

std::uint32_t preparations_running() noexcept { return g_running.load(std::memory_order_acquire); }

void search_next_chunk_mode(RuntimeAdaptationPreparation& record,
                            const PreparationRequest& request) {
  AdapterPtr accepted;
  AdapterRuntimeConfiguration configuration;
  std::uint32_t index = 0;
  std::string error;
  try {
    for (std::uint32_t i = request.current_chunk_index + 1; i <= kLastChunkIndex; ++i) {
      if (record.cancelled.load(std::memory_order_acquire)) break;
      char message[512] = {};
      AdapterPtr adapter(sonarvelle_live_create_calibrated(
          request.model_path.c_str(), request.sample_rate, kSessionChunkModes[i],
          request.separation_type, &kSessionCalibrationPolicy, message, sizeof message));
      if (!adapter) {
        error = message;
        continue;
      }
      AdapterRuntimeConfiguration c =
          runtime_configuration(adapter.get(), request.sample_rate, request.render_quantum_frames);
      if (c.summary.passed != 1) {
        error = "The replacement audio policy cannot sustain realtime processing";
        continue;
      }
      if (c.window_frames < 1 || c.window_frames > kMaxAdaptedWindowFrames ||
          c.target_delay_frames == 0) {
        error = "Sonarvelle policy requires an unsupported buffer size";
        continue;
      }
      accepted = std::move(adapter);
      configuration = std::move(c);
      index = i;
      break;
    }
  } catch (const std::exception& e) {
    accepted.reset();
    const char* what = e.what();
    error = (what != nullptr && what[0] != '\0') ? what : "Unknown replacement audio policy error";
  } catch (...) {
    accepted.reset();
    error = "Unknown replacement audio policy error";
  }
  std::lock_guard lock(record.mutex);
  record.adapter = std::move(accepted);
  record.configuration = std::move(configuration);
  record.chunk_index = index;
  record.error = std::move(error);
  record.ready = true;
}

PreparationWorkers::~PreparationWorkers() { finish(0); }

void PreparationWorkers::join_finished() {
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (it->done->load(std::memory_order_acquire)) {
      if (it->thread.joinable()) it->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

void PreparationWorkers::start(std::shared_ptr<RuntimeAdaptationPreparation> record,
                               PreparationRequest request) {
  join_finished();
  auto done = std::make_shared<std::atomic<bool>>(false);
  workers_.reserve(workers_.size() + 1);  // nothing may throw once the thread runs
  g_running.fetch_add(1, std::memory_order_acq_rel);
  try {
    std::thread thread([record, request = std::move(request), done]() mutable {
      search_next_chunk_mode(*record, request);
      record.reset();  // the adapter goes with the last reference, possibly here
      done->store(true, std::memory_order_release);
      g_running.fetch_sub(1, std::memory_order_acq_rel);
    });
    workers_.push_back(Worker{std::move(thread), std::move(record), std::move(done)});
  } catch (...) {
    g_running.fetch_sub(1, std::memory_order_acq_rel);
    throw;
  }
}

void PreparationWorkers::finish(std::uint64_t bound_ns) {
  for (auto& worker : workers_) worker.record->cancelled.store(true, std::memory_order_release);
  const std::uint64_t start = now_ns();
  for (;;) {
    join_finished();
    if (workers_.empty() || now_ns() - start >= bound_ns) break;
    sleep_for_ns(kFinishPollNs);
  }
  for (auto& worker : workers_) {
    if (worker.thread.joinable()) worker.thread.detach();
  }
  workers_.clear();
}

}  // namespace live
