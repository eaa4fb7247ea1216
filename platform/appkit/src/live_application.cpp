/*
 * Runs the launch and termination handshake between an application and its delegate. A terminate
 * request asks the delegate, which agrees at once or leaves it pending until
 * replyToShouldTerminate settles it. The delegate hears of the end before the exit action runs,
 * and a refusal returns the state to running.
 */
#include "appkit/live_application.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QWidget>

#include <cstdlib>
#include <utility>

namespace appkit {

namespace {

void exitEventLoop(int code) {
  QCoreApplication* app = QCoreApplication::instance();
  if (app == nullptr) {
    // No event loop to return from: the process is all there is to end.
    std::exit(code);
  }
  // Queued, so a request made before the event loop starts is kept until it runs; a direct exit()
  // would have no effect then.
  QMetaObject::invokeMethod(app, [code] { QCoreApplication::exit(code); }, Qt::QueuedConnection);
}

}  // namespace

LiveApplication::LiveApplication(ExitAction exit) : exit_(exit ? std::move(exit) : ExitAction(exitEventLoop)) {}

void LiveApplication::finishLaunching() {
  if (launched_) return;
  launched_ = true;
  if (delegate_) delegate_->applicationDidFinishLaunching(*this);
}

void LiveApplication::terminate() {
  // Already ending, or asked again by the delegate while it answers: the answer under way
  // covers this request.
  if (state_ == TerminationState::terminated || asking_) return;
  TerminateReply answer = TerminateReply::now;
  if (delegate_) {
    asking_ = true;
    replyWhileAsking_.reset();
    answer = delegate_->applicationShouldTerminate(*this);
    asking_ = false;
  }
  if (answer == TerminateReply::now) {
    finishTermination();
    return;
  }
  state_ = TerminationState::awaitingReply;
  // The delegate may have replied from inside applicationShouldTerminate. That reply is replayed
  // only now, because replyToShouldTerminate ignores it unless the state is awaitingReply.
  if (replyWhileAsking_) {
    const bool early = *replyWhileAsking_;
    replyWhileAsking_.reset();
    replyToShouldTerminate(early);
  }
}

void LiveApplication::replyToShouldTerminate(bool shouldTerminate) {
  if (asking_) {
    replyWhileAsking_ = shouldTerminate;
    return;
  }
  if (state_ != TerminationState::awaitingReply) return;  // nothing was deferred
  if (shouldTerminate) {
    finishTermination();
  } else {
    state_ = TerminationState::running;
  }
}

void LiveApplication::finishTermination() {
  // Set before the delegate is told, so a terminate() from applicationWillTerminate returns early.
  state_ = TerminationState::terminated;
  if (delegate_) delegate_->applicationWillTerminate(*this);
  exit_(0);
}

bool LiveApplication::setActivationPolicy(ActivationPolicy policy) {
  policy_ = policy;
  return true;
}

void LiveApplication::activate(QWidget& window) {
  window.raise();
  window.activateWindow();
}

}  // namespace appkit
