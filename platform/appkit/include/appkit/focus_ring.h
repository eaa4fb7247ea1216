// A focus ring the user can see on every control.
//
// The desktop style's own focus marks are faint (Fusion's tinted outline reads at about 2.4:1 on
// its light palette and 2:1 on a dark one). enableFocusRings() draws, around whichever control
// has the keyboard focus, a 2-pixel ring just outside it in appkit::focusMarkerColor, at 3:1 or
// more against the window. Controls that draw their own ring (the switch, plain buttons, link
// labels, buttons with a focus border in their style sheet) say so with markDrawsOwnFocus() and
// get none. Windows, widgets without a parent and scroll areas (containers, which should take no
// Tab stop) get none either.
//
// One ring for the application; enabling it again is harmless. The views enable it when they are
// built. Main thread only.
#pragma once

class QWidget;

namespace appkit {

void enableFocusRings();
void markDrawsOwnFocus(QWidget& control);

}  // namespace appkit
