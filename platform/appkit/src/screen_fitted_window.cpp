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

WindowFit fitContentToArea(const ContentExtent& content, const QRect& available, const QMargins& frame,
                           int scrollBarExtent, int preferredHeight) {
  const int roomWidth = std::max(available.width() - frame.left() - frame.right(), 1);
  const int roomHeight = std::max(available.height() - frame.top() - frame.bottom(), 1);
  const int bar = std::max(scrollBarExtent, 0);
  const int widest = std::max(content.width, 1);
  const int narrowest = std::clamp(content.minimumWidth, 1, widest);
  const auto heightAt = [&content](int width) { return content.heightForWidth ? content.heightForWidth(width) : 0; };

  // Without a vertical scroll bar: the content as wide as it asks within the room, down to its
  // minimum; what is wider than the room scrolls horizontally.
  const int wide = std::max(narrowest, std::min(widest, roomWidth));
  const bool wideScrolls = wide > roomWidth;
  const int wideHeight = heightAt(wide);
  const int wideBar = wideScrolls ? bar : 0;
  const int wideClient = std::min(preferredHeight > 0 ? preferredHeight : wideHeight + wideBar, roomHeight);
  if (wideHeight <= wideClient - wideBar) return {QSize(std::min(wide, roomWidth), wideClient), false, wideScrolls};

  // With one: the bar beside the content, the content narrower where the room needs it.
  const int roomBesideBar = std::max(roomWidth - bar, 1);
  const int narrow = std::max(narrowest, std::min(widest, roomBesideBar));
  const bool narrowScrolls = narrow > roomBesideBar;
  const int narrowHeight = heightAt(narrow) + (narrowScrolls ? bar : 0);
  const int client = std::min(preferredHeight > 0 ? preferredHeight : narrowHeight, roomHeight);
  return {QSize(std::min(narrow + bar, roomWidth), client), true, narrowScrolls};
}

WindowFit fitContentToArea(QSize content, const QRect& available, const QMargins& frame, int scrollBarExtent,
                           int preferredHeight) {
  const int height = content.height();
  return fitContentToArea(ContentExtent{content.width(), content.width(), [height](int) { return height; }}, available,
                          frame, scrollBarExtent, preferredHeight);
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
  // A horizontal bar only where the room is narrower than the content can be (a small screen at
  // a large scale factor).
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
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

ContentExtent ScreenFittedWindow::contentExtent() const {
  if (!content_) return {};
  const QSize hint = content_->sizeHint();
  const int least = content_->minimumWidth();
  const int width = std::clamp(hint.width(), least, std::max(least, content_->maximumWidth()));
  // A content without a minimum width of its own can be as narrow as its layout allows.
  const int narrowest = least > 0 ? least : content_->minimumSizeHint().width();
  return {width, std::min(std::max(narrowest, 1), width), [content = content_](int at) {
            const int height = content->hasHeightForWidth() ? content->heightForWidth(at) : content->sizeHint().height();
            return std::max(height, content->minimumHeight());
          }};
}

QSize ScreenFittedWindow::contentSize() const {
  if (!content_) return {};
  const ContentExtent extent = contentExtent();
  return {extent.width, extent.heightForWidth(extent.width)};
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
  const WindowFit fit = fitContentToArea(contentExtent(), available, knownMargins_, extent, preferredHeight_);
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
