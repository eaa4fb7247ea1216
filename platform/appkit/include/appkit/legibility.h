// Whether a window can be read and driven from the keyboard: the checks behind the interface
// gallery, beside the one that texts are shown whole (text_fit.h).
//
// lowContrastTexts: every text visible within `root` reads at kMinimumTextContrast or more
// against what is drawn behind it. The text's colour is the one its widget draws it in (a
// label's text or link colour, a plain button's text colour, a push button's button text, a check
// box's window text); what is behind it is the colour most of the widget's pixels have in
// `image`, a grab of `root` at its current size. Disabled widgets and widgets faded by an opacity
// effect (a step not reached yet) are inactive and do not count.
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

#include <QPalette>

#include <string>
#include <vector>

class QImage;
class QWidget;

namespace appkit {

std::vector<std::string> lowContrastTexts(const QWidget& root, const QImage& image);
std::vector<std::string> controlsWithoutFocusMarker(QWidget& root);
QPalette darkDesktopPalette();

}  // namespace appkit
