// The one piece of view state shared by the popover and the context menu: whether the developer
// diagnostics section is shown. False at every launch and never stored; the context menu's
// Shift+Ctrl+D toggles it and the popover redraws on the observable's refresh.
//
// Main thread only (the executor given).
#pragma once

#include "dispatch/executor.h"
#include "foundation/observable.h"

namespace marlo {

class LiveMenuPresentation {
 public:
  explicit LiveMenuPresentation(dispatch::Executor& mainExecutor) : observable_(mainExecutor) {}
  LiveMenuPresentation(const LiveMenuPresentation&) = delete;
  LiveMenuPresentation& operator=(const LiveMenuPresentation&) = delete;

  foundation::Observable& observable() { return observable_; }
  bool isDeveloperSectionVisible() const { return isDeveloperSectionVisible_; }
  void setDeveloperSectionVisible(bool visible) { observable_.publish(isDeveloperSectionVisible_, visible); }
  void toggleDeveloperSection() { setDeveloperSectionVisible(!isDeveloperSectionVisible_); }

 private:
  foundation::Observable observable_;
  bool isDeveloperSectionVisible_ = false;
};

}  // namespace marlo
