/*
 * Draws a flat button from an optional symbol followed by optional text, adding a ring while it
 * has the keyboard focus. The setters store what to show and request a new layout, a repaint or
 * both. sizeHint(), textX() and textWidth() share one horizontal layout of symbol frame, gap and
 * text, and paintEvent() draws by it, so a change to one of them has to be matched in the others.
 */
#include "appkit/plain_button.h"

#include <QFontMetrics>
#include <QPainter>
#include <QPen>

#include <cmath>

#include "appkit/focus_ring.h"
#include "appkit/symbol_icons.h"
#include "appkit/ui_style.h"

namespace appkit {

PlainButton::PlainButton(QWidget* parent) : QAbstractButton(parent) {
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::TabFocus);
  markDrawsOwnFocus(*this);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void PlainButton::setSymbol(std::string_view name, const QColor& color, int symbolSize, int frameWidth) {
  symbol_ = std::string(name);
  symbolColor_ = color;
  symbolSize_ = symbolSize;
  // A zero frame is what tells layout and painting that there is no symbol; they never look at the
  // name.
  symbolFrame_ = name.empty() ? 0 : frameWidth;
  setSymbolName(*this, name);
  updateGeometry();
  update();
}

void PlainButton::setTextFrame(int width, Qt::Alignment alignment) {
  if (width == textFrame_ && alignment == textAlignment_) return;
  textFrame_ = width;
  textAlignment_ = alignment;
  updateGeometry();
  update();
}

void PlainButton::setTextColor(const QColor& color) {
  if (color == textColor_) return;
  textColor_ = color;
  update();
}

void PlainButton::setSpacing(int spacing) {
  spacing_ = spacing;
  updateGeometry();
}

// An invalid colour means none was set, so the text follows the palette.
QColor PlainButton::textColor() const {
  return textColor_.isValid() ? textColor_ : palette().color(QPalette::WindowText);
}

QSize PlainButton::sizeHint() const {
  const QFontMetrics metrics(font());
  // Fractional advances round up, so the text never needs eliding at its own width.
  const int textWidth = textFrame_ > 0 ? textFrame_ : static_cast<int>(std::ceil(QFontMetricsF(font()).horizontalAdvance(text()))) + 1;
  const bool both = symbolFrame_ > 0 && !text().isEmpty();
  // The gap counts only between a symbol and a text: frame 20, spacing 6 and text 41 give 67, but
  // 20 without text.
  const int width = symbolFrame_ + (both ? spacing_ : 0) + (text().isEmpty() ? 0 : textWidth);
  const int height = std::max(metrics.height(), symbolSize_) + 2;
  return QSize(width, height);
}

int PlainButton::textX() const { return symbolFrame_ > 0 ? symbolFrame_ + (text().isEmpty() ? 0 : spacing_) : 0; }

// Without a text frame the text gets what the real width leaves over, so a button laid out
// narrower than its hint elides.
int PlainButton::textWidth() const { return textFrame_ > 0 ? textFrame_ : width() - textX(); }

QString PlainButton::displayedText() const {
  return QFontMetrics(font()).elidedText(text(), Qt::ElideRight, textWidth());
}

void PlainButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const double pressed = isDown() ? 0.6 : 1.0;
  if (symbolFrame_ > 0) {
    const QRectF box((symbolFrame_ - symbolSize_) / 2.0, (height() - symbolSize_) / 2.0, symbolSize_, symbolSize_);
    SymbolIcons::paint(p, box, symbol_, withOpacity(symbolColor_, pressed));
  }
  if (!text().isEmpty()) {
    const QRect textRect(textX(), 0, textWidth(), height());
    p.setFont(font());
    p.setPen(withOpacity(textColor(), pressed));
    p.drawText(textRect, static_cast<int>(textAlignment_ | Qt::AlignVCenter), displayedText());
  }
  // The keyboard focus (the button takes no focus from clicks): a ring in the accent colour
  // around the whole button, inside its own bounds, at 3:1 or more against the window.
  if (hasFocus()) {
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(focusMarkerColor(palette()), 1.5));
    // Inset by half the 1.5 pen width, so the whole stroke stays inside the widget.
    p.drawRoundedRect(QRectF(rect()).adjusted(0.75, 0.75, -0.75, -0.75), 4, 4);
  }
}

}  // namespace appkit
