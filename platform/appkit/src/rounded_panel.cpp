/*
 * Paints a widget as one borderless rounded rectangle.
 */
#include "appkit/rounded_panel.h"

#include <QPainter>

namespace appkit {

RoundedPanel::RoundedPanel(ColorRole fill, double radius, QWidget* parent)
    : QWidget(parent), fill_(fill), radius_(radius) {}

void RoundedPanel::setFill(ColorRole fill) {
  if (fill == fill_) return;
  fill_ = fill;
  update();
}

void RoundedPanel::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  // The role is turned into a colour at each paint, so the current palette applies without a
  // stored colour.
  p.setBrush(color(fill_, palette()));
  p.drawRoundedRect(QRectF(rect()), radius_, radius_);
}

}  // namespace appkit
