#include "appkit/screen_fitted_window.h"

#include <QEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QVBoxLayout>

#include <algorithm>

#include "appkit/wheel_guard.h"

namespace appkit {

WindowFit fitContentToArea(QSize content, const QRect& available, const QMargins& frame, int scrollBarExtent,
                           int preferredHeight) {
  const int vertical = frame.top() + frame.bottom();
  const int room = std::max(available.height() - vertical, 1);
  const int height = std::min(preferredHeight > 0 ? preferredHeight : content.height(), room);
  if (content.height() <= height) return {QSize(content.width(), height), false};
  return {QSize(content.width() + std::max(scrollBarExtent, 0), height), true};
}

QPoint keepFrameInside(const QRect& frame, const QRect& available) {
  // The far edges first, then the near ones, so the near ones win.
  const int farX = available.x() + available.width() - frame.width();
  const int farY = available.y() + available.height() - frame.height();
  const int x = std::max(std::min(frame.x(), farX), available.x());
  const int y = std::max(std::min(frame.y(), farY), available.y());
  return {x, y};
}

ScreenFittedWindow::ScreenFittedWindow(Qt::WindowFlags flags, QWidget* parent) : QWidget(parent, flags) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  scroll_ = new QScrollArea(this);
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  scroll_->setWidgetResizable(true);
  // The content's controls take the Tab stops: the area draws no focus of its own and cannot act
  // (a focused control is scrolled into view).
  scroll_->setFocusPolicy(Qt::NoFocus);
  layout->addWidget(scroll_);
}

void ScreenFittedWindow::setContent(QWidget* content) {
  if (content_) content_->removeEventFilter(this);
  content_ = content;
  scroll_->setWidget(content);
  if (content_) {
    content_->installEventFilter(this);
    guardWheelInScrollArea(*content_);
  }
  refit();
}

QSize ScreenFittedWindow::contentSize() const {
  if (!content_) return {};
  const QSize hint = content_->sizeHint();
  const int width = std::clamp(hint.width(), content_->minimumWidth(), std::max(content_->minimumWidth(), content_->maximumWidth()));
  const int height = content_->hasHeightForWidth() ? content_->heightForWidth(width) : hint.height();
  return {width, std::max(height, content_->minimumHeight())};
}

void ScreenFittedWindow::setPreferredHeight(int height) {
  preferredHeight_ = std::max(height, 0);
  refit();
}

QMargins ScreenFittedWindow::frameMargins() const {
  const QRect frame = frameGeometry();
  const QRect client = geometry();
  return QMargins(std::max(client.left() - frame.left(), 0), std::max(client.top() - frame.top(), 0),
                  std::max(frame.right() - client.right(), 0), std::max(frame.bottom() - client.bottom(), 0));
}

QScreen* ScreenFittedWindow::currentScreen() const {
  if (QScreen* under = QGuiApplication::screenAt(frameGeometry().center())) return under;
  if (QScreen* own = screen()) return own;
  return QGuiApplication::primaryScreen();
}

void ScreenFittedWindow::fitToScreen(QScreen* target) {
  if (!target) target = currentScreen();
  if (!target) return;
  givenArea_.reset();
  fit(target->availableGeometry());
}

void ScreenFittedWindow::fitToArea(const QRect& available) {
  givenArea_ = available;
  fit(available);
}

void ScreenFittedWindow::refit() {
  if (givenArea_) {
    fit(*givenArea_);
  } else {
    fitToScreen();
  }
}

void ScreenFittedWindow::fit(const QRect& available) {
  if (fitting_ || !content_) return;
  fitting_ = true;
  knownMargins_ = frameMargins();
  const int extent = scroll_->verticalScrollBar()->sizeHint().width();
  const WindowFit fit = fitContentToArea(contentSize(), available, knownMargins_, extent, preferredHeight_);
  setFixedSize(fit.client);
  const QRect frame(frameGeometry().topLeft(), fit.client.grownBy(knownMargins_));
  const QPoint place = keepFrameInside(frame, available);
  if (place != frame.topLeft()) move(place);  // move() places the frame's top-left corner
  fitting_ = false;
}

bool ScreenFittedWindow::eventFilter(QObject* watched, QEvent* event) {
  if (watched == content_ && event->type() == QEvent::LayoutRequest) {
    // After the content's layout has settled.
    QMetaObject::invokeMethod(this, [this] { refit(); }, Qt::QueuedConnection);
  }
  return QWidget::eventFilter(watched, event);
}

bool ScreenFittedWindow::event(QEvent* event) {
  const bool handled = QWidget::event(event);
  switch (event->type()) {
    case QEvent::Move:
    case QEvent::Resize:
    case QEvent::Show:
      // The window system has told its decorations since the last fit: fit again with them.
      if (isVisible() && !fitting_ && frameMargins() != knownMargins_) refit();
      break;
    default:
      break;
  }
  return handled;
}

}  // namespace appkit
