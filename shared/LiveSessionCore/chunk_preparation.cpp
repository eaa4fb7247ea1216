#include "chunk_preparation.h"

#include <condition_variable>
#include <exception>
#include <functional>
#include <thread>
#include <unordered_map>
#include <utility>

namespace live {
namespace {

std::atomic<std::uint32_t> g_running{0};

// Owns every preparation thread of the process. A finished thread reports itself and the reaper
// thread joins it, so no session waits for a search and no thread is detached.
//
// The owner is never destroyed: it lives as long as the process, and so does the reaper. A
// preparation still inside a separator call when the process exits is ended with it (the one
// thread this program leaves to process exit; its session is long gone, and it holds nothing
// but its own record).
class PreparationThreads {
 public:
  static PreparationThreads& instance() {
    static PreparationThreads* const owner = new PreparationThreads;
    return *owner;
  }

  // Runs work on a new thread. Throws std::system_error when a thread cannot start.
  void start(std::function<void()> work) {
    std::lock_guard lock(mutex_);
    if (!reaper_.joinable()) reaper_ = std::thread([this] { reap(); });
    const std::uint64_t id = next_id_++;
    // Everything that allocates happens before the thread runs: once it does, nothing here may
    // throw, or its handle would be dropped while it runs.
    const auto slot = threads_.try_emplace(id).first;
    finished_.reserve(threads_.size());
    g_running.fetch_add(1, std::memory_order_acq_rel);
    try {
      slot->second = std::thread([this, id, work = std::move(work)]() mutable {
        try {
          work();
        } catch (...) {
          // The search publishes its own failures; nothing may escape a thread.
        }
        work = nullptr;  // the record, and an adapter nobody took, go before the thread ends
        {
          std::lock_guard finished_lock(mutex_);
          finished_.push_back(id);  // reserved at start
        }
        finished_cv_.notify_one();
      });
    } catch (...) {
      threads_.erase(slot);
      g_running.fetch_sub(1, std::memory_order_acq_rel);
      throw;
    }
  }

 private:
  PreparationThreads() = default;

  void reap() {
    std::unique_lock lock(mutex_);
    for (;;) {
      finished_cv_.wait(lock, [this] { return !finished_.empty(); });
      auto handle = threads_.extract(finished_.back());
      finished_.pop_back();
      lock.unlock();
      handle.mapped().join();  // it has reported its end: this returns at once
      g_running.fetch_sub(1, std::memory_order_acq_rel);
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable finished_cv_;
  std::uint64_t next_id_ = 0;
  std::unordered_map<std::uint64_t, std::thread> threads_;  // started, not yet joined
  std::vector<std::uint64_t> finished_;                     // ended, waiting for the reaper
  std::thread reaper_;
};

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
          request.model_path.c_str(), request.sample_rate, kChunkModes[i].name,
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

void PreparationWorkers::start(std::shared_ptr<RuntimeAdaptationPreparation> record,
                               PreparationRequest request) {
  std::erase_if(records_, [](const auto& r) { return r.expired(); });
  records_.push_back(record);
  try {
    PreparationThreads::instance().start([record = std::move(record),
                                          request = std::move(request)]() mutable {
      search_next_chunk_mode(*record, request);
    });
  } catch (...) {
    records_.pop_back();
    throw;
  }
}

void PreparationWorkers::cancel() noexcept {
  for (const auto& weak : records_) {
    if (const auto record = weak.lock()) record->cancelled.store(true, std::memory_order_release);
  }
  records_.clear();
}

}  // namespace live
