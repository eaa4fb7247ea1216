#include "Audio/LiveOffMainPermissionProbe.h"

#include <utility>
#include <vector>

#include "dispatch/serial_queue.h"

namespace marlo {

LiveOffMainPermissionProbe::LiveOffMainPermissionProbe(std::shared_ptr<LiveSystemAudioTapManaging> tapManager,
                                                       dispatch::Executor& main, LiveTelemetryReporting& telemetry,
                                                       std::chrono::milliseconds shutdownWait)
    : queue_(std::make_shared<dispatch::SerialQueue>(kQueueLabel, dispatch::Priority::userInitiated)),
      answers_(std::make_shared<Answers>()),
      probe_(std::make_unique<MacSystemAudioPermissionProbe>(std::move(tapManager), *queue_, telemetry)),
      shutdownWait_(shutdownWait) {
  answers_->main = &main;
}

LiveOffMainPermissionProbe::~LiveOffMainPermissionProbe() {
  token_.cancel();
  bool answered = false;
  {
    std::unique_lock lock(answers_->mutex);
    answers_->main = nullptr;
    answered = answers_->settled.wait_for(lock, shutdownWait_, [this] { return answers_->inFlight == 0; });
  }
  probe_.reset();
  if (!answered) {
    // A request is still inside a call the sound server has not answered: joining its thread
    // could wait as long as the server's timeout, and destroying the queue under it would pull
    // its executor away. The queue is kept, on purpose, for the rest of the process (in a list
    // that is never destroyed, so the process's exit does not join it either).
    static std::mutex keptMutex;
    static auto* kept = new std::vector<std::shared_ptr<dispatch::SerialQueue>>();
    std::lock_guard hold(keptMutex);
    kept->push_back(std::move(queue_));
  }
  queue_.reset();  // every request has answered: the thread ends at once
}

void LiveOffMainPermissionProbe::requestAccess(MacSystemAudioPermissionProbe::Completion completion) {
  {
    std::lock_guard lock(answers_->mutex);
    ++answers_->inFlight;
  }
  probe_->requestAccess(
      [answers = answers_, completion = std::move(completion)](LiveSystemAudioPermissionResult result) mutable {
        std::lock_guard lock(answers->mutex);
        --answers->inFlight;
        if (answers->main) {
          answers->main->post([completion = std::move(completion), result]() mutable { completion(result); });
        }
        answers->settled.notify_all();
      },
      token_);
}

}  // namespace marlo
