// A local key-down monitor: sees every key press sent to this application's windows before the
// focused widget does, and may consume it. It is an event filter on the application object, so it
// sees only our own windows' keys, and it works whichever of them has focus (the popover, the
// settings window, the setup window).
//
// Main thread only. The monitor is installed while the object lives; destroying it removes it.
#pragma once

#include <QObject>

#include <functional>
#include <memory>

class QKeyEvent;

namespace appkit {

class LocalKeyDownMonitor final : public QObject {
 public:
  // Returns true to consume the event (the focused widget never sees it).
  using Handler = std::function<bool(const QKeyEvent&)>;

  // Nothing when there is no QCoreApplication to filter.
  static std::unique_ptr<LocalKeyDownMonitor> install(Handler handler);
  ~LocalKeyDownMonitor() override;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  explicit LocalKeyDownMonitor(Handler handler) : handler_(std::move(handler)) {}
  Handler handler_;
};

}  // namespace appkit
