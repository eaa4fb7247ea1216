#include "appkit/switch_button.h"

#include <QPainter>

#include "appkit/focus_ring.h"
#include "appkit/ui_style.h"

namespace appkit {

SwitchButton::SwitchButton(QWidget* parent) : QAbstractButton(parent) {
  setCheckable(true);
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::StrongFocus);
  markDrawsOwnFocus(*this);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

// The track is 38 by 22; the 2 pixels around it hold the focus ring.
QSize SwitchButton::sizeHint() const { return QSize(42, 26); }

void SwitchButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF track = QRectF(rect()).adjusted(2, 2, -2, -2);
  const double radius = track.height() / 2;
  QColor fill = isChecked() ? color(ColorRole::accent) : color(ColorRole::quaternary);
  if (!isEnabled()) fill = withOpacity(fill, 0.45);
  p.setPen(Qt::NoPen);
  p.setBrush(fill);
  p.drawRoundedRect(track, radius, radius);
  const double knob = track.height() - 4;
  const double x = isChecked() ? track.right() - 2 - knob : track.left() + 2;
  p.setBrush(isEnabled() ? QColor(Qt::white) : QColor(245, 245, 245));
  p.setPen(QPen(QColor(0, 0, 0, 40), 0.5));
  p.drawEllipse(QRectF(x, track.top() + 2, knob, knob));
  if (hasFocus()) {
    // Around the track, in a colour that stands out from the window at 3:1 or more.
    const QRectF ring = QRectF(rect()).adjusted(1, 1, -1, -1);
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(focusMarkerColor(palette()), 2));
    p.drawRoundedRect(ring, ring.height() / 2, ring.height() / 2);
  }
}

}  // namespace appkit
