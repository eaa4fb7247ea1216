#include "appkit/focus_ring.h"

#include <QAbstractScrollArea>
#include <QApplication>
#include <QFocusFrame>
#include <QPainter>
#include <QPointer>
#include <QProxyStyle>

#include "appkit/ui_style.h"

namespace appkit {

namespace {

constexpr const char* kDrawsOwnFocus = "appkit.drawsOwnFocus";

// The ring goes above its control, not under it (where a neighbour touching the control, a
// segment of a picker, would hide it).
class RingAboveStyle final : public QProxyStyle {
 public:
  int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                QStyleHintReturn* returned) const override {
    if (hint == SH_FocusFrame_AboveWidget) return 1;
    return QProxyStyle::styleHint(hint, option, widget, returned);
  }
};

// QFocusFrame follows its widget (geometry, visibility, stacking) in the margin the style gives
// around it; this one paints the ring itself, whatever the style.
class VisibleFocusRing final : public QFocusFrame {
 public:
  explicit VisibleFocusRing(QWidget* parent) : QFocusFrame(parent) {
    setObjectName(QStringLiteral("appkit.focusRing"));
    auto* style = new RingAboveStyle;
    style->setParent(this);
    setStyle(style);
  }

 protected:
  // QFocusFrame hides itself when its widget is out of its parent's view as the focus arrives
  // (a scroll area brings the widget into view just after) and only resizes on later moves: it
  // shows again once the widget is back in view.
  bool eventFilter(QObject* watched, QEvent* event) override {
    const bool handled = QFocusFrame::eventFilter(watched, event);
    if (event->type() == QEvent::Move || event->type() == QEvent::Resize) {
      if (widget() != nullptr && !isVisible() && widget()->isVisible() && parentWidget() != nullptr &&
          parentWidget()->rect().intersects(geometry())) {
        raise();
        show();
      }
    }
    return handled;
  }

  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(focusMarkerColor(QApplication::palette()), 2));
    // Just outside the control; where its parent leaves no room there (buttons side by side in a
    // segmented picker), over the control's own edge within what the parent shows.
    QRect room = rect();
    if (parentWidget() != nullptr) room &= QRect(mapFromParent(QPoint(0, 0)), parentWidget()->size());
    p.drawRoundedRect(QRectF(room).adjusted(1, 1, -1, -1), 4, 4);
  }
};

class FocusRings final : public QObject {
 public:
  FocusRings() : QObject(qApp) {
    setObjectName(QStringLiteral("appkit.focusRings"));
    QObject::connect(qApp, &QApplication::focusChanged, this, [this](QWidget*, QWidget* now) { follow(now); });
    follow(QApplication::focusWidget());
  }

 private:
  void follow(QWidget* now) {
    // A scroll area is a container, not a control: a ring around all of it would hide that it
    // should not take the focus at all.
    const bool wanted = now != nullptr && !now->isWindow() && now->parentWidget() != nullptr &&
                        qobject_cast<QAbstractScrollArea*>(now) == nullptr && !now->property(kDrawsOwnFocus).toBool();
    if (!wanted) {
      if (ring_) ring_->setWidget(nullptr);
      return;
    }
    if (!ring_) ring_ = new VisibleFocusRing(now->parentWidget());
    ring_->setWidget(now);
  }

  QPointer<VisibleFocusRing> ring_;
};

}  // namespace

void enableFocusRings() {
  if (qApp == nullptr || qApp->findChild<FocusRings*>(QStringLiteral("appkit.focusRings"), Qt::FindDirectChildrenOnly)) return;
  new FocusRings();
}

void markDrawsOwnFocus(QWidget& control) { control.setProperty(kDrawsOwnFocus, true); }

}  // namespace appkit
