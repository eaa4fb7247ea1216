#include "appkit/popover_host.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QVBoxLayout>

namespace appkit {

PopoverHost::PopoverHost(std::unique_ptr<QWidget> content) : QWidget(nullptr, Qt::Popup | Qt::FramelessWindowHint), content_(content.release()) {
  setAttribute(Qt::WA_NoMouseReplay);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSizeConstraint(QLayout::SetFixedSize);  // the popover takes the size its content asks for
  layout->addWidget(content_);
}

void PopoverHost::present(const QPoint& topLeft) {
  if (shown_) return;
  adjustSize();
  move(topLeft);
  show();
}

void PopoverHost::keyPressEvent(QKeyEvent* event) {
  const Qt::KeyboardModifiers modifiers = event->modifiers() & ~Qt::KeypadModifier;
  if (event->key() == Qt::Key_Escape && modifiers == Qt::NoModifier) {
    event->accept();
    close();
    return;
  }
  const bool contextMenuKey = (event->key() == Qt::Key_Menu && modifiers == Qt::NoModifier) ||
                              (event->key() == Qt::Key_F10 && modifiers == Qt::ShiftModifier);
  if (contextMenuKey && !event->isAutoRepeat()) {
    event->accept();
    if (contextMenuKeyAction_) {
      std::function<void()> action = contextMenuKeyAction_;  // it may close this popover
      action();
    }
    return;
  }
  QWidget::keyPressEvent(event);
}

// A popup gets every press while it is open; one outside its rectangle closes it (in the base
// class). Remember why, for the closed action.
void PopoverHost::mousePressEvent(QMouseEvent* event) {
  if (!rect().contains(event->position().toPoint())) {
    outsidePress_ = true;
    outsideButton_ = event->button();
    outsidePosition_ = event->globalPosition().toPoint();
  }
  QWidget::mousePressEvent(event);
  if (isVisible()) outsidePress_ = false;  // the base class kept it open after all
}

void PopoverHost::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  shown_ = true;
  outsidePress_ = false;
}

void PopoverHost::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  // Hide events also come for windows that were never shown, and spontaneously when the window
  // system unmaps a window Qt still counts as visible.
  if (!shown_ || event->spontaneous()) return;
  shown_ = false;
  const bool byOutsidePress = outsidePress_;
  outsidePress_ = false;
  if (!byOutsidePress) outsideButton_ = Qt::NoButton;
  if (closedAction_) closedAction_(byOutsidePress);
  outsideButton_ = Qt::NoButton;
}

}  // namespace appkit
