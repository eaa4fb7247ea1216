#include "appkit/check_box.h"

#include <QPainter>
#include <QStyle>
#include <QStyleOptionButton>

#include "appkit/ui_style.h"

namespace appkit {

void CheckBox::paintEvent(QPaintEvent* event) {
  QCheckBox::paintEvent(event);
  QStyleOptionButton option;
  initStyleOption(&option);
  const QRect box = style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, this);
  if (box.isEmpty()) return;
  QPainter p(this);
  // On the pixels of the style's own edge: a one-pixel line along the inside of the box.
  p.setRenderHint(QPainter::Antialiasing, false);
  p.setPen(QPen(controlEdgeColor(palette()), 1));
  p.setBrush(Qt::NoBrush);
  p.drawRect(box.adjusted(0, 0, -1, -1));
}

}  // namespace appkit
