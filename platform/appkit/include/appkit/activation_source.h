// Tells its observers when the application becomes active: the user switched to one of its
// windows. Fed by QGuiApplication::applicationStateChanged reaching Qt::ApplicationActive, or,
// without an application (tests, headless runs), by calling didBecomeActive().
//
// Main thread only. Observers are called in the order they were added. One removed during a
// round of notifications is not called later in that round; one added during a round waits for
// the next.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

class QGuiApplication;
class QObject;

namespace appkit {

class AppActivationSource {
 public:
  using Callback = std::function<void()>;
  using Token = std::uint64_t;  // 0 is never a valid token

  // `app`, when given, must outlive the source.
  explicit AppActivationSource(QGuiApplication* app = nullptr);
  ~AppActivationSource();
  AppActivationSource(const AppActivationSource&) = delete;
  AppActivationSource& operator=(const AppActivationSource&) = delete;

  Token addObserver(Callback callback);
  void removeObserver(Token token);
  void didBecomeActive();

 private:
  std::vector<std::pair<Token, Callback>> observers_;
  Token next_ = 1;
  std::unique_ptr<QObject> context_;  // ends the Qt connection when the source goes
};

}  // namespace appkit
