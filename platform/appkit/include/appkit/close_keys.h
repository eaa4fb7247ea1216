// The keys that close a window: Escape and Ctrl+W do what the window's close button does (a close
// event, so the window's own closing runs: hidden and kept, or its owner told). A popup open over
// the window (a picker's list) takes Escape first and closes alone.
//
// Once per window; main thread only. The shortcuts live as long as the window.
#pragma once

class QWidget;

namespace appkit {

void closeOnEscapeAndCtrlW(QWidget& window);

}  // namespace appkit
