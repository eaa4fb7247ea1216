// Font tokens and colour roles shared by the application's views.
//
// Fonts: five text styles sized from the application's font, so the interface follows the
// desktop's font size; weights are set per use (a headline is semibold by default). Digits that
// must not jiggle as they change use the fixed-pitch system font at the token's size (Qt 6.4 has
// no tabular-figure feature to ask for).
//
// Colours: label colours are the palette's text colour with decreasing alpha, so they work on
// light and dark themes alike; the accent is the palette's Highlight; the status colours are
// fixed hues.
//
// Main thread only (they read the application's font and palette).
#pragma once

#include <QColor>
#include <QFont>
#include <QPalette>

#include "appkit/color_role.h"

namespace appkit {

enum class FontToken { title, headline, subheadline, caption, caption2 };

// The token's font at the default weight (semibold for headline and title, normal otherwise).
QFont font(FontToken token);
QFont font(FontToken token, QFont::Weight weight);
// The fixed-pitch system font at the token's size.
QFont monospacedDigitFont(FontToken token);

QColor color(ColorRole role, const QPalette& palette);
// The role in the application's palette.
QColor color(ColorRole role);
// `base` with its alpha multiplied by `opacity` (0...1).
QColor withOpacity(QColor base, double opacity);

}  // namespace appkit
