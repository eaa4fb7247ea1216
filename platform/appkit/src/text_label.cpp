/*
 * A QLabel that sets its top and bottom margins to make room for accented capitals and descenders,
 * and recomputes them when its font changes.
 */
#include "appkit/text_label.h"

#include <QEvent>
#include <QFontMetrics>

#include <algorithm>

namespace appkit {

namespace {

// The glyphs that reach furthest above and below the line in the interface's languages.
const QString& tallGlyphs() {
  static const QString glyphs = QStringLiteral("ÁÉÍÓÚÀÈÂÊÎÔÛÑÇÅÄÖÜgjpqyç");
  return glyphs;
}

}  // namespace

TextLabel::TextLabel(QWidget* parent) : QLabel(parent) { reserveGlyphRoom(); }

void TextLabel::changeEvent(QEvent* event) {
  if (event->type() == QEvent::FontChange) reserveGlyphRoom();
  QLabel::changeEvent(event);
}

void TextLabel::reserveGlyphRoom() {
  const QFontMetrics metrics(font());
  const QRect ink = metrics.tightBoundingRect(tallGlyphs());
  // With ascent 12 and an ink top of -14, above is 2; the bottom row is inclusive, so ink.bottom()
  // 4 with descent 4 makes below 1.
  const int above = std::max(0, -ink.top() - metrics.ascent());
  const int below = std::max(0, ink.bottom() + 1 - metrics.descent());
  if (contentsMargins() != QMargins(0, above, 0, below)) setContentsMargins(0, above, 0, below);
}

}  // namespace appkit
