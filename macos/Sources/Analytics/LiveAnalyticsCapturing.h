// Where session events go: the analytics facade implements it (it passes the seven session
// events on only while collection is enabled and drops everything else). Main thread only.
#pragma once

#include "Analytics/LiveAnalyticsEvent.h"

namespace marlo {

class LiveAnalyticsCapturing {
 public:
  virtual ~LiveAnalyticsCapturing() = default;
  virtual void capture(const LiveAnalyticsEvent& event) = 0;
};

// Analytics that never started: every event is dropped.
class NullLiveAnalytics final : public LiveAnalyticsCapturing {
 public:
  void capture(const LiveAnalyticsEvent&) override {}
};

}  // namespace marlo
