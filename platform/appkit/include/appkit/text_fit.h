// Whether a window's texts are shown whole: the check behind the interface gallery and the views'
// tests that no text of any language is cut or elided where the layout has room.
//
// A text counts as cut when, at the size its widget has now:
//   a label without wrapping   is narrower or lower than its size hint, or the ink of its single
//                              line (accents and descenders included) leaves the label;
//   a wrapping label           is lower than it needs at its width;
//   a plain button             draws an elided form of its text;
//   a push button or check box is narrower than its size hint.
// Only widgets visible within `root` count. Main thread only.
#pragma once

#include <string>
#include <vector>

class QWidget;

namespace appkit {

// One line per cut text: the widget's object name (or class), its text and what is wrong.
std::vector<std::string> clippedTexts(const QWidget& root);

}  // namespace appkit
