// Background preparation of the next chunk mode.
//
// When the current chunk mode cannot keep up (or inference keeps failing), the inference thread
// asks for an adapter in a later chunk mode. Creating and calibrating one takes seconds, so it
// runs on a preparation thread while the current adapter keeps producing audio.
//
// The preparation thread never touches the session: it works on a copy of what the search needs
// and publishes only through its shared RuntimeAdaptationPreparation record, which lives until
// both the inference thread and the preparation thread have let go. So a session never waits
// for its preparations: destroying it cancels them (each stops before its next chunk mode) and
// returns. The threads belong to one process-wide owner, which joins each of them as it ends.
//
//   inference thread           preparation thread             process-wide owner
//   start(record) ───────────► search modes current+1 .. chunkNormal
//   poll record->ready             (checks `cancelled` between modes)
//   ◄─────────────────────────  lock; store adapter/config/error; ready = true
//   take adapter, drop record  drop record; report finished ─► join the thread
#pragma once

#include "adapter_runtime.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace live {

struct RuntimeAdaptationPreparation {
  // Set at the request, read-only afterwards.
  std::uint32_t reason = LiveSessionAdaptationReasonNone;
  std::uint32_t trigger = LiveSessionFailureTriggerNone;
  LivePerformanceSnapshot performance{};
  std::uint64_t start_ns = 0;
  std::atomic<bool> cancelled{false};

  // Guarded by mutex once the preparation thread runs.
  std::mutex mutex;
  bool ready = false;
  AdapterPtr adapter;
  AdapterRuntimeConfiguration configuration;
  std::uint32_t chunk_index = 0;
  std::string error;
};

// What the search needs, copied so that it never reads the session.
struct PreparationRequest {
  std::string model_path;
  std::uint32_t sample_rate = 0;
  std::uint32_t render_quantum_frames = 0;
  std::uint32_t separation_type = 0;
  std::uint32_t current_chunk_index = 0;
};

// Tries chunk indices current+1 .. chunkNormal with the session's calibration policy and
// publishes the first adapter that passes and fits the buffers (or none, with the last error).
void search_next_chunk_mode(RuntimeAdaptationPreparation& record,
                            const PreparationRequest& request);

// The session's preparations. Used by the inference thread, then by destroy after the inference
// thread has been joined; never by two threads at once.
class PreparationWorkers {
 public:
  PreparationWorkers() = default;
  PreparationWorkers(const PreparationWorkers&) = delete;
  PreparationWorkers& operator=(const PreparationWorkers&) = delete;
  ~PreparationWorkers() { cancel(); }

  // Starts the search for `record` on a preparation thread of the process-wide owner.
  // Throws std::system_error when the thread cannot start.
  void start(std::shared_ptr<RuntimeAdaptationPreparation> record, PreparationRequest request);

  // Asks every search still running to stop before its next chunk mode; returns at once. A
  // search inside a separator call finishes that call on its own thread first.
  void cancel() noexcept;

 private:
  // Expired once both the inference thread and the preparation thread have let go.
  std::vector<std::weak_ptr<RuntimeAdaptationPreparation>> records_;
};

// Preparation threads of this process that have not been joined yet (tests wait for 0).
std::uint32_t preparations_running() noexcept;

}  // namespace live
