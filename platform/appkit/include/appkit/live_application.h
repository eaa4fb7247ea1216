// The application object: how the process ends, how it presents itself, and bringing windows
// forward. Main thread only; nothing here locks.
//
// Termination. Every request to quit (the menu's Quit, the setup window's quit, SIGTERM, SIGINT
// and SIGHUP through TerminationSignalNotifier, an update's relaunch) calls terminate(), which
// asks the delegate:
//
//   terminate() ──▶ delegate.applicationShouldTerminate(app)
//                     ├─ now   ──▶ delegate.applicationWillTerminate(app), exit(0)
//                     └─ later ──▶ awaiting the reply; the event loop keeps running
//   replyToShouldTerminate(true)  ──▶ applicationWillTerminate(app), exit(0)
//   replyToShouldTerminate(false) ──▶ running again
//
// There is no "cancel" answer and no time-out: a delegate that answers later owns the wait and
// must reply (true) exactly once when its shutdown has finished. Requests that arrive while the
// reply is pending ask the delegate again, so the delegate decides what a repeated quit means
// (the app's delegate answers later and starts nothing). Once terminated, terminate() and
// replies do nothing: the delegate hears applicationWillTerminate once and exit runs once. A
// reply given from inside applicationShouldTerminate, before it returned later, counts once it
// has returned. Without a delegate a request terminates at once.
//
// exit(code) ends the event loop; main() then tears the object graph down and returns the code.
// The default queues QCoreApplication::exit(code), so a request made before exec() started is
// not lost (QCoreApplication::exit does nothing while no loop runs).
#pragma once

#include <functional>
#include <optional>

class QWidget;

namespace appkit {

// How the process presents itself. Linux has no Dock icon or application menu bar to switch,
// so the value is recorded and read back; the tray icon is the way in either way.
enum class ActivationPolicy { regular, accessory, prohibited };

// A delegate's answer to a request to terminate.
enum class TerminateReply { now, later };

enum class TerminationState { running, awaitingReply, terminated };

class LiveApplication;

class ApplicationDelegate {
 public:
  virtual ~ApplicationDelegate() = default;
  // Called once, by finishLaunching(), after the graph is built and the event loop runs.
  virtual void applicationDidFinishLaunching(LiveApplication&) {}
  virtual TerminateReply applicationShouldTerminate(LiveApplication&) { return TerminateReply::now; }
  // Just before exit: the last moment to remove the tray icon and the like.
  virtual void applicationWillTerminate(LiveApplication&) {}
};

class LiveApplication {
 public:
  using ExitAction = std::function<void(int code)>;

  explicit LiveApplication(ExitAction exit = {});
  LiveApplication(const LiveApplication&) = delete;
  LiveApplication& operator=(const LiveApplication&) = delete;

  // Not owned. The delegate outlives the application or is cleared first.
  void setDelegate(ApplicationDelegate* delegate) { delegate_ = delegate; }
  ApplicationDelegate* delegate() const { return delegate_; }

  // Tells the delegate that launching finished; main() queues it to run first in exec().
  // Later calls do nothing.
  void finishLaunching();

  void terminate();
  void replyToShouldTerminate(bool shouldTerminate);
  TerminationState terminationState() const { return state_; }

  // Records the policy (see ActivationPolicy); always succeeds. Starts as regular.
  bool setActivationPolicy(ActivationPolicy policy);
  ActivationPolicy activationPolicy() const { return policy_; }

  // Activates the application, ignoring other applications. An X11 or Wayland client cannot
  // activate itself as a whole, so this does nothing; windows come forward with activate(window).
  void activate() {}
  // Raises `window` and asks the window manager to give it focus, which it may refuse (focus
  // stealing prevention). A hidden window stays hidden: showing it is the caller's business.
  void activate(QWidget& window);

 private:
  void finishTermination();

  ExitAction exit_;
  ApplicationDelegate* delegate_ = nullptr;
  TerminationState state_ = TerminationState::running;
  bool launched_ = false;
  bool asking_ = false;                // inside applicationShouldTerminate
  std::optional<bool> replyWhileAsking_;
  ActivationPolicy policy_ = ActivationPolicy::regular;
};

}  // namespace appkit
