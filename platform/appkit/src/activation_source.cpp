/*
 * Turns Qt's switch to the active application state into calls to registered observers, in the
 * order they were added.
 */
#include "appkit/activation_source.h"

#include <QGuiApplication>
#include <QObject>

#include <algorithm>

namespace appkit {

AppActivationSource::AppActivationSource(QGuiApplication* app) {
  if (app == nullptr) return;
  context_ = std::make_unique<QObject>();
  // The context object is the receiver, so destroying it drops the connection and this lambda
  // cannot run on a dead source.
  QObject::connect(app, &QGuiApplication::applicationStateChanged, context_.get(), [this](Qt::ApplicationState state) {
    if (state == Qt::ApplicationActive) didBecomeActive();
  });
}

AppActivationSource::~AppActivationSource() = default;

AppActivationSource::Token AppActivationSource::addObserver(Callback callback) {
  const Token token = next_++;
  observers_.emplace_back(token, std::move(callback));
  return token;
}

void AppActivationSource::removeObserver(Token token) {
  // An unknown or already removed token erases nothing.
  std::erase_if(observers_, [token](const auto& o) { return o.first == token; });
}

void AppActivationSource::didBecomeActive() {
  // Observers may add or remove observers (themselves included) while they are called.
  std::vector<Token> round;
  round.reserve(observers_.size());
  for (const auto& o : observers_) round.push_back(o.first);
  for (const Token token : round) {
    // Looked up afresh each time: if observer 1 removes observer 2, 2 is skipped this round, while
    // one added now waits for the next activation.
    auto it = std::find_if(observers_.begin(), observers_.end(), [token](const auto& o) { return o.first == token; });
    if (it == observers_.end()) continue;
    Callback callback = it->second;  // a copy: the observer may remove itself while running
    callback();
  }
}

}  // namespace appkit
