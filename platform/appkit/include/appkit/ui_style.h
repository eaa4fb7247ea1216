// Font tokens and colour roles shared by the application's views.
//
// Fonts: five text styles sized from the application's font, so the interface follows the
// desktop's font size; weights are set per use (a headline is semibold by default). Digits that
// must not jiggle as they change use a font whose digits measure the same width at the token's
// size (Qt 6.4 has no tabular-figure feature to ask for).
//
// The smaller styles never go below the desktop's smallest readable font
// (QFontDatabase::SmallestReadableFont), whatever the body size.
//
// Colours: label colours are the palette's text colour with decreasing alpha, so they work on
// light and dark themes alike; the accent is the palette's Highlight; the status colours are
// fixed hues. Text takes its role's colour through textColor(), which keeps the role's look but
// never reads below 4.5:1 against the window's colour (greyed, disabled controls aside, which
// follow the palette's Disabled group).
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
// A font at the token's size whose ten digits all have the same advance: the desktop's fixed
// font when its digits do (whether or not fontconfig marks it fixed pitch), else the first
// fixed-pitch family installed whose digits do, else the application's font when its digits do;
// the desktop's fixed font when none does.
QFont monospacedDigitFont(FontToken token);

QColor color(ColorRole role, const QPalette& palette);
// The role in the application's palette.
QColor color(ColorRole role);
// `base` with its alpha multiplied by `opacity` (0...1).
QColor withOpacity(QColor base, double opacity);

// The least contrast of text against its background.
inline constexpr double kMinimumTextContrast = 4.5;
// The contrast ratio (1...21, relative luminance as in WCAG 2) of `foreground` drawn over the
// opaque `background`; a translucent foreground is composited over the background first.
double contrastRatio(const QColor& foreground, const QColor& background);
// The role's colour for text on the palette's Window colour: the role's colour when it reaches
// kMinimumTextContrast, else the least blend of it towards the palette's WindowText that does.
QColor textColor(ColorRole role, const QPalette& palette);
QColor textColor(ColorRole role);
// The same for text on another surface: `surface` drawn over the palette's Window colour (a
// card's translucent fill, for instance).
QColor textColor(ColorRole role, const QPalette& palette, const QColor& surface);
// The least contrast of a focus marker (a ring, a frame) against what is around it.
inline constexpr double kMinimumMarkerContrast = 3.0;
// The colour of a focus marker drawn on the palette's Window colour: the accent when it reaches
// kMinimumMarkerContrast there (with half a point to spare for the panels drawn on the window),
// else the least blend of it towards WindowText that does.
QColor focusMarkerColor(const QPalette& palette);
// The colour of link text on the palette's Window colour: the palette's Link colour when it reads
// at kMinimumTextContrast, else the least blend of it towards WindowText that does.
QColor linkColor(const QPalette& palette);
// The edge of a control drawn on the palette's Window colour (a check box's box, a segmented
// picker's outline): the palette's Mid colour when it reaches kMinimumMarkerContrast there, else
// the least blend of it towards WindowText that does.
QColor controlEdgeColor(const QPalette& palette);
// The fill and text of a control's selected state (a chosen segment) drawn beside `unselected`
// (the fill of the states around it): the fill differs from `unselected` by kMinimumMarkerContrast
// and the text reads on it at kMinimumTextContrast. The accent behind the highlighted-text colour
// (as fillBehindText makes it) when that holds; else the accent carried towards WindowText until
// it does, under whichever of the highlighted-text, window and text colours reads best on it.
struct StateColors {
  QColor fill;
  QColor text;
};
StateColors selectedStateColors(const QPalette& palette, const QColor& unselected);
// `wanted` when it reaches `minimum` against the opaque `background`, else the least blend of it
// towards `towards` that does (`towards` itself when none does).
QColor readableOn(const QColor& wanted, const QColor& background, const QColor& towards, double minimum);
// A button's fill behind `text`: `fill` when the text reads on it at kMinimumTextContrast, else
// the least blend of it away from the text (darker behind light text) that does.
QColor fillBehindText(const QColor& fill, const QColor& text);

}  // namespace appkit
