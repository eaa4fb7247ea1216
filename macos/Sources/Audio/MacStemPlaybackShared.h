// Private to MacStemPlaybackGraph: the state its handlers, its observer and its readers share
// with it, under one small lock.
//
// The native output's handlers and the configuration observer hold this weakly instead of the
// graph, so they never promote the graph on the inference thread or the notification's thread:
// the graph's last reference can then only be dropped by its owner or by a job on audioQueue.
// Nothing is called with the lock held except a post to the queue, which never blocks.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Audio/MacStemPlaybackGraph.h"

namespace marlo {

struct MacStemPlaybackGraph::Shared {
  mutable std::mutex lock;
  // The graph's queue while the graph lives; null once its destructor has run stop().
  dispatch::SerialQueue* queue = nullptr;
  // Exchanged whole, so a caller keeps the handler it copied even while stop() forgets it.
  std::shared_ptr<const ChangeHandler> onChange;
  // What the route and the engine read without the queue.
  std::shared_ptr<LiveSessionHandle> session;
  std::shared_ptr<LiveNativeStemOutput> nativeOutput;
  std::shared_ptr<av::AVAudioMixerNode> masterMixer;
  std::optional<std::string> pitchShiftProvider;

  // Calls the change handler outside the lock.
  void report(const MacSystemAudioRouteChange& change) const;

  // The event handler's one action: the event goes to audioQueue, to the graph if it still lives.
  void post(const std::weak_ptr<MacStemPlaybackGraph>& graph, const LiveNativeStemEvent& event) {
    std::lock_guard hold(lock);
    if (queue == nullptr) return;
    queue->async([graph, event] {
      if (const auto self = graph.lock()) self->handleEvent(event);
    });
  }
};

}  // namespace marlo
