// Whether a window can be read and driven from the keyboard: the checks behind the interface
// gallery, beside the one that texts are shown whole (text_fit.h).
//
// lowContrastTexts: every text visible within `root` reads at kMinimumTextContrast or more
// against what is drawn behind it (textContrasts gives each measure). What is behind a text is
// the colour most of its widget's pixels have in `image`, a grab of `root` at its current size.
// A link's colour is read from those pixels: Qt paints a link in a colour of its own (the
// application palette's Link colour as it was when the text was parsed, or a colour written in
// the text), whatever the label's palette says, and draws its underline in that colour at full
// coverage, so the pixel that stands out most from the background is the link's colour as
// painted. Other texts' colour is the one their widget draws them in (a label's text colour, a
// plain button's text colour, a push button's button text, a check box's window text); their
// glyphs' smoothed edges would read lower than the colour. Disabled widgets and widgets faded by
// an opacity effect (a step not reached yet) are inactive and do not count.
//
// controlsWithoutFocusMarker: every control within `root` that the Tab key reaches draws
// something different while it has the focus: `root` is shown and activated, Tab is pressed from
// nothing focused until the focus comes round again, and at each stop the pixels around the
// focused control are compared with those drawn while nothing had the focus: what changed is the
// focus marker, and it must differ from what was drawn there before by kMinimumMarkerContrast
// (3:1) or more along at least the control's height. A stop that shows nothing (a scroll area
// taking the focus itself when `root` is a scrolling window) or only a faint marker is a fault.
// Leaves nothing focused and `root` hidden.
//
// darkDesktopPalette: a dark desktop palette as a qt6ct dark scheme gives it (near-black window,
// white text, a blue link), for checking the interface in a dark theme.
//
// One line per fault: the widget's object name (or class), its text and what is wrong. Main
// thread only.
#pragma once

#include <QColor>
#include <QPalette>
#include <QString>

#include <string>
#include <vector>

class QImage;
class QWidget;

namespace appkit {

struct TextContrast {
  std::string widget;  // the object name, or the class
  QString text;
  QColor color;        // as painted for a link, else as its widget draws it
  QColor background;
  double ratio = 1.0;
  bool painted = false;  // `color` was read from the pixels
};
std::vector<TextContrast> textContrasts(const QWidget& root, const QImage& image);
std::vector<std::string> lowContrastTexts(const QWidget& root, const QImage& image);
std::vector<std::string> controlsWithoutFocusMarker(QWidget& root);
QPalette darkDesktopPalette();

}  // namespace appkit
