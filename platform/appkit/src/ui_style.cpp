#include "appkit/ui_style.h"

#include <QApplication>
#include <QFontDatabase>

#include <algorithm>

namespace appkit {

namespace {

// Point sizes relative to the application's font: the desktop's body size stays the reference
// (macOS's 13-point body maps to it), the smaller styles never go below legible sizes.
qreal pointSize(FontToken token) {
  const QFont base = QApplication::font();
  const qreal body = base.pointSizeF() > 0 ? base.pointSizeF() : 10.0;
  switch (token) {
    case FontToken::title: return body + 6;
    case FontToken::headline: return body;
    case FontToken::subheadline: return std::max<qreal>(body - 1, 8);
    case FontToken::caption: return std::max<qreal>(body - 1.5, 7.5);
    case FontToken::caption2: return std::max<qreal>(body - 2, 7);
  }
  return body;
}

}  // namespace

QFont font(FontToken token) {
  const bool strong = token == FontToken::headline || token == FontToken::title;
  return font(token, strong ? QFont::DemiBold : QFont::Normal);
}

QFont font(FontToken token, QFont::Weight weight) {
  QFont f = QApplication::font();
  f.setPointSizeF(pointSize(token));
  f.setWeight(weight);
  return f;
}

QFont monospacedDigitFont(FontToken token) {
  QFont f = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  f.setPointSizeF(pointSize(token));
  return f;
}

QColor withOpacity(QColor base, double opacity) {
  base.setAlphaF(static_cast<float>(std::clamp(base.alphaF() * opacity, 0.0, 1.0)));
  return base;
}

QColor color(ColorRole role, const QPalette& palette) {
  const QColor text = palette.color(QPalette::Active, QPalette::WindowText);
  switch (role) {
    case ColorRole::primary: return text;
    case ColorRole::secondary: return withOpacity(text, 0.55);
    case ColorRole::tertiary: return withOpacity(text, 0.30);
    case ColorRole::quaternary: return withOpacity(text, 0.12);
    case ColorRole::accent: return palette.color(QPalette::Active, QPalette::Highlight);
    case ColorRole::green: return QColor(0x2f, 0xb3, 0x4f);
    case ColorRole::yellow: return QColor(0xe6, 0xb0, 0x00);
    case ColorRole::red: return QColor(0xe0, 0x3a, 0x2f);
  }
  return text;
}

QColor color(ColorRole role) { return color(role, QApplication::palette()); }

}  // namespace appkit
