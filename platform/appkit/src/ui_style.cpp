#include "appkit/ui_style.h"

#include <QApplication>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QStringList>

#include <algorithm>
#include <cmath>

namespace appkit {

namespace {

// Point sizes relative to the application's font: the desktop's body size stays the reference
// (macOS's 13-point body maps to it); the smaller styles never go below the desktop's smallest
// readable size, so secondary text stays as legible as the desktop's own small print.
qreal pointSize(FontToken token) {
  const QFont base = QApplication::font();
  const qreal body = base.pointSizeF() > 0 ? base.pointSizeF() : 10.0;
  const QFont small = QFontDatabase::systemFont(QFontDatabase::SmallestReadableFont);
  const qreal smallest = std::min(body, small.pointSizeF() > 0 ? small.pointSizeF() : body);
  switch (token) {
    case FontToken::title: return body + 6;
    case FontToken::headline: return body;
    case FontToken::subheadline: return std::max<qreal>(body - 1, smallest);
    case FontToken::caption: return std::max<qreal>(body - 1.5, smallest);
    case FontToken::caption2: return std::max<qreal>(body - 2, smallest);
  }
  return body;
}

double channel(double value) {
  return value <= 0.04045 ? value / 12.92 : std::pow((value + 0.055) / 1.055, 2.4);
}

double luminance(const QColor& c) {
  return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}

// `top` composited over `bottom`, opaque.
QColor over(const QColor& top, const QColor& bottom) {
  const double a = top.alphaF();
  return QColor::fromRgbF(static_cast<float>(top.redF() * a + bottom.redF() * (1 - a)),
                          static_cast<float>(top.greenF() * a + bottom.greenF() * (1 - a)),
                          static_cast<float>(top.blueF() * a + bottom.blueF() * (1 - a)));
}

QColor mix(const QColor& from, const QColor& to, double t) {
  return QColor::fromRgbF(static_cast<float>(from.redF() + (to.redF() - from.redF()) * t),
                          static_cast<float>(from.greenF() + (to.greenF() - from.greenF()) * t),
                          static_cast<float>(from.blueF() + (to.blueF() - from.blueF()) * t));
}

// Whether the digits 0-9 all advance by the same width in `font` as it resolves on this desktop.
bool hasEqualDigits(const QFont& font) {
  const QFontMetricsF metrics(font);
  const qreal zero = metrics.horizontalAdvance(QLatin1Char('0'));
  if (!(zero > 0)) return false;
  for (char digit = '1'; digit <= '9'; ++digit) {
    // Advances come from the face's hinted metrics in 1/64 pixel steps: equal means equal there.
    if (std::abs(metrics.horizontalAdvance(QLatin1Char(digit)) - zero) > 1.0 / 128) return false;
  }
  return true;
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
  const qreal size = pointSize(token);
  const auto sized = [size](QFont f) {
    f.setPointSizeF(size);
    return f;
  };
  // The desktop's fixed font first, then any family the database reports as fixed pitch, then
  // the application's own (most text faces have tabular digits). No font's pitch flag is taken
  // on trust: fontconfig resolves monospace to faces it does not mark as such (Noto Sans Mono)
  // and, on a desktop without a monospaced face, to a proportional one. What the labels need is
  // that every digit takes the same width, so that is what is measured, at this size.
  const QFont fixed = sized(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  if (hasEqualDigits(fixed)) return fixed;
  const QStringList families = QFontDatabase::families();
  for (const QString& family : families) {
    if (!QFontDatabase::isFixedPitch(family) || QFontDatabase::isPrivateFamily(family)) continue;
    QFont candidate = fixed;
    candidate.setFamilies({family});
    if (hasEqualDigits(candidate)) return candidate;
  }
  const QFont application = sized(QApplication::font());
  if (hasEqualDigits(application)) return application;
  return fixed;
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

double contrastRatio(const QColor& foreground, const QColor& background) {
  const QColor back = over(background, Qt::white);
  const double a = luminance(over(foreground, back));
  const double b = luminance(back);
  return (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05);
}

QColor textColor(ColorRole role, const QPalette& palette) {
  return textColor(role, palette, palette.color(QPalette::Active, QPalette::Window));
}

QColor readableOn(const QColor& wanted, const QColor& background, const QColor& towards, double minimum) {
  const QColor back = over(background, Qt::white);
  if (contrastRatio(wanted, back) >= minimum) return wanted;
  // Towards the other colour in small steps: the first blend that reads keeps the most of the
  // wanted hue or lightness.
  const QColor start = over(wanted, back);
  const QColor end = over(towards, back);
  constexpr int kSteps = 40;
  for (int i = 1; i < kSteps; ++i) {
    const QColor blended = mix(start, end, static_cast<double>(i) / kSteps);
    if (contrastRatio(blended, back) >= minimum) return blended;
  }
  return end;
}

QColor textColor(ColorRole role, const QPalette& palette, const QColor& surface) {
  const QColor window = over(palette.color(QPalette::Active, QPalette::Window), Qt::white);
  return readableOn(color(role, palette), over(surface, window), palette.color(QPalette::Active, QPalette::WindowText),
                    kMinimumTextContrast);
}

QColor focusMarkerColor(const QPalette& palette) {
  // With room for the panels a view draws on the window (a card's faint fill).
  return readableOn(palette.color(QPalette::Active, QPalette::Highlight), palette.color(QPalette::Active, QPalette::Window),
                    palette.color(QPalette::Active, QPalette::WindowText), kMinimumMarkerContrast + 0.5);
}

QColor linkColor(const QPalette& palette) {
  return readableOn(palette.color(QPalette::Active, QPalette::Link), palette.color(QPalette::Active, QPalette::Window),
                    palette.color(QPalette::Active, QPalette::WindowText), kMinimumTextContrast);
}

QColor fillBehindText(const QColor& fill, const QColor& text) {
  const QColor opaque = over(fill, Qt::white);
  if (contrastRatio(text, opaque) >= kMinimumTextContrast) return opaque;
  // Away from the text: towards black behind light text, towards white behind dark text.
  const QColor away = luminance(over(text, opaque)) > luminance(opaque) ? QColor(Qt::black) : QColor(Qt::white);
  constexpr int kSteps = 40;
  for (int i = 1; i < kSteps; ++i) {
    const QColor blended = mix(opaque, away, static_cast<double>(i) / kSteps);
    if (contrastRatio(text, blended) >= kMinimumTextContrast) return blended;
  }
  return away;
}

QColor textColor(ColorRole role) { return textColor(role, QApplication::palette()); }

QColor controlEdgeColor(const QPalette& palette) {
  return readableOn(palette.color(QPalette::Active, QPalette::Mid), palette.color(QPalette::Active, QPalette::Window),
                    palette.color(QPalette::Active, QPalette::WindowText), kMinimumMarkerContrast);
}

StateColors selectedStateColors(const QPalette& palette, const QColor& unselected) {
  const QColor accent = palette.color(QPalette::Active, QPalette::Highlight);
  const QColor onAccent = palette.color(QPalette::Active, QPalette::HighlightedText);
  const QColor beside = over(unselected, over(palette.color(QPalette::Active, QPalette::Window), Qt::white));
  const QColor prominent = fillBehindText(accent, onAccent);
  if (contrastRatio(prominent, beside) >= kMinimumMarkerContrast) return {prominent, onAccent};
  // Towards the text colour (lighter on a dark desktop, darker on a light one) in small steps; the
  // first fill that stands out and carries a readable text keeps the most of the accent.
  const QColor towards = over(palette.color(QPalette::Active, QPalette::WindowText), beside);
  const QColor candidates[] = {onAccent, palette.color(QPalette::Active, QPalette::Window), towards};
  constexpr int kSteps = 40;
  for (int i = 0; i <= kSteps; ++i) {
    const QColor fill = mix(over(accent, beside), towards, static_cast<double>(i) / kSteps);
    if (contrastRatio(fill, beside) < kMinimumMarkerContrast) continue;
    QColor best = candidates[0];
    for (const QColor& text : candidates) {
      if (contrastRatio(text, fill) > contrastRatio(best, fill)) best = text;
    }
    if (contrastRatio(best, fill) >= kMinimumTextContrast) return {fill, best};
  }
  // The text colour as the fill under the window's colour: the palette's own text contrast.
  return {towards, palette.color(QPalette::Active, QPalette::Window)};
}

}  // namespace appkit
