// Wheel turns in a scrolling window scroll it.
//
// A picker, slider or spin box under the pointer would otherwise take every wheel turn meant for
// the window and change its value unseen (a turn over the chunk-length picker chose a manual
// length). guardWheelInScrollArea() makes each such control within `content` (a combo box, an
// abstract slider or an abstract spin box, whenever it is added) take the wheel only while it has
// the keyboard focus the user gave it in this showing of its window (Tab, Backtab, a click or a
// shortcut; not the focus a window hands its first control when it is activated, nor the focus it
// gives back when it is closed and shown again); otherwise the turn goes to the scroll area that
// holds `content`. The controls take the focus by Tab or click only (Qt::StrongFocus), never by
// the wheel itself.
//
// One guard per content; calling it again is harmless. Main thread only.
#pragma once

class QWidget;

namespace appkit {

void guardWheelInScrollArea(QWidget& content);

}  // namespace appkit
