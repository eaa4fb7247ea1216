#include "appkit/wheel_guard.h"

#include <QAbstractScrollArea>
#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QChildEvent>
#include <QComboBox>
#include <QFocusEvent>
#include <QScrollBar>
#include <QWheelEvent>

namespace appkit {

namespace {

bool takesWheelForValue(const QObject& object) {
  // A scroll bar is the scroll area's own: it scrolls.
  if (qobject_cast<const QScrollBar*>(&object) != nullptr) return false;
  return qobject_cast<const QComboBox*>(&object) != nullptr || qobject_cast<const QAbstractSlider*>(&object) != nullptr ||
         qobject_cast<const QAbstractSpinBox*>(&object) != nullptr;
}

constexpr const char* kChosenFocus = "appkit.focusChosenByUser";

// Whether the user gave the control its focus in this showing of its window. A window that loses
// and regains activation keeps what the user chose; the focus a window hands out on activation is
// not a choice, nor is the focus it gives back when it is shown again (noteHidden).
void noteFocus(QObject& control, const QFocusEvent& event) {
  switch (event.reason()) {
    case Qt::TabFocusReason:
    case Qt::BacktabFocusReason:
    case Qt::MouseFocusReason:
    case Qt::ShortcutFocusReason:
      if (event.gotFocus()) control.setProperty(kChosenFocus, true);
      break;
    case Qt::ActiveWindowFocusReason:
    case Qt::PopupFocusReason:
      break;
    default:
      if (event.gotFocus()) control.setProperty(kChosenFocus, false);
      break;
  }
  if (event.lostFocus() && event.reason() != Qt::ActiveWindowFocusReason && event.reason() != Qt::PopupFocusReason) {
    control.setProperty(kChosenFocus, false);
  }
}

// The control's window was closed or hidden (or the control itself): the choice ends with this
// showing. Shown again, the window hands the focus back with ActiveWindowFocusReason, which does
// not renew it.
void noteHidden(QObject& control) { control.setProperty(kChosenFocus, false); }

class WheelGuard final : public QObject {
 public:
  explicit WheelGuard(QWidget& content) : QObject(&content) {
    setObjectName(QStringLiteral("appkit.wheelGuard"));
    watch(content);
  }

  // `widget` and everything under it: controls get the guard, every widget is watched for
  // children added later.
  void watch(QWidget& widget) {
    widget.installEventFilter(this);  // installing twice keeps one filter
    if (takesWheelForValue(widget) && widget.focusPolicy() == Qt::WheelFocus) widget.setFocusPolicy(Qt::StrongFocus);
    for (QWidget* child : widget.findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) watch(*child);
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::ChildAdded || event->type() == QEvent::ChildPolished) {
      auto* child = static_cast<QChildEvent*>(event)->child();
      if (child != nullptr && child->isWidgetType()) watch(*static_cast<QWidget*>(child));
      return false;
    }
    if (!takesWheelForValue(*watched)) return false;
    if (event->type() == QEvent::Hide) {
      noteHidden(*watched);
      return false;
    }
    if (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut) {
      noteFocus(*watched, static_cast<const QFocusEvent&>(*event));
      return false;
    }
    if (event->type() != QEvent::Wheel) return false;
    auto& control = static_cast<QWidget&>(*watched);
    if (control.hasFocus() && control.property(kChosenFocus).toBool()) return false;
    // Handed to the scroll area's viewport as if the pointer were over the viewport itself; the
    // control never sees it.
    QAbstractScrollArea* area = nullptr;
    for (QWidget* w = control.parentWidget(); w != nullptr && area == nullptr; w = w->parentWidget()) {
      area = qobject_cast<QAbstractScrollArea*>(w);
    }
    if (area != nullptr) {
      const auto& wheel = static_cast<const QWheelEvent&>(*event);
      const QPointF at = area->viewport()->mapFromGlobal(wheel.globalPosition());
      QWheelEvent handed(at, wheel.globalPosition(), wheel.pixelDelta(), wheel.angleDelta(), wheel.buttons(),
                         wheel.modifiers(), wheel.phase(), wheel.inverted(), wheel.source());
      QApplication::sendEvent(area->viewport(), &handed);
    }
    event->accept();
    return true;
  }
};

}  // namespace

void guardWheelInScrollArea(QWidget& content) {
  if (auto* guard = content.findChild<WheelGuard*>(QStringLiteral("appkit.wheelGuard"), Qt::FindDirectChildrenOnly)) {
    guard->watch(content);
    return;
  }
  new WheelGuard(content);
}

}  // namespace appkit
