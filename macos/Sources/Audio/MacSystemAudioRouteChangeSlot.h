// A replaceable handler of route changes that other threads call: set and cleared by its owner
// (the engine's executor), called from the capture worker, the playback graph's queues or the
// monitor's queue. The handler is exchanged under a short lock and called outside it, so a call
// in progress keeps the handler it took alive while a new one is set.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "Audio/MacSystemAudioRouteChange.h"

namespace marlo {

using MacSystemAudioRouteChangeHandler = std::function<void(const MacSystemAudioRouteChange&)>;

class MacSystemAudioRouteChangeSlot {
 public:
  // An empty handler clears the slot.
  void set(MacSystemAudioRouteChangeHandler handler) {
    auto next = handler ? std::make_shared<const MacSystemAudioRouteChangeHandler>(std::move(handler)) : nullptr;
    std::lock_guard hold(mutex_);
    handler_.swap(next);
    // The previous handler is destroyed outside the lock, when `next` goes out of scope.
  }
  void clear() { set(nullptr); }
  bool isSet() const {
    std::lock_guard hold(mutex_);
    return handler_ != nullptr;
  }
  // Calls the current handler, if any, on the calling thread.
  void operator()(const MacSystemAudioRouteChange& change) const {
    std::shared_ptr<const MacSystemAudioRouteChangeHandler> handler;
    {
      std::lock_guard hold(mutex_);
      handler = handler_;
    }
    if (handler) (*handler)(change);
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const MacSystemAudioRouteChangeHandler> handler_;
};

}  // namespace marlo
