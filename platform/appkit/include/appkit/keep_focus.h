// A control that is disabled for a moment keeps the keyboard focus.
//
// Qt hands the focus of a widget being disabled to the next one in the Tab order, so a user who
// turned something off with Space (the Live switch, disabled while Live stops) would press the
// next control (Master's mute) with the next Space. setEnabledKeepingFocus() parks the focus on
// the control's window while it is disabled (Space then does nothing) and gives it back when the
// control is enabled again, unless the focus was moved elsewhere meanwhile. Main thread only.
#pragma once

class QWidget;

namespace appkit {

void setEnabledKeepingFocus(QWidget& control, bool enabled);

}  // namespace appkit
