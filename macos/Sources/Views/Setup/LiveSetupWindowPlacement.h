// Where a new setup window goes: centred in the visible area of the screen under the pointer.
//
// The target screen is the first screen whose frame holds the pointer, else the primary screen,
// else the first one; without screens there is no answer and the window keeps the platform's
// own placement. The window's frame (decorations included) of size (w, h) is centred in the
// screen's available geometry V, then clamped so that a window larger than V keeps its top-left
// corner at V's top-left corner: the title bar and its close button stay on screen.
//
//   cx = V.x + floor((V.width − w) / 2)       cy = V.y + floor((V.height − h) / 2)
//   x  = max(min(cx, V.x + V.width − w), V.x)     (the right bound first, then the left)
//   y  = max(min(cy, V.y + V.height − h), V.y)    (the bottom bound first, then the top)
//
// So (0, 0, 800, 600) and 640×690 give (80, 0). (The setup window is fitted to the screen
// first, so it is larger only where its decorations are not known yet.) All rectangles are in Qt's global, y-down, device-independent coordinates,
// with the far edges at x + width and y + height (not QRect::right(), which is one less).
#pragma once

#include <optional>
#include <vector>

namespace marlo {

struct LivePoint {
  int x = 0;
  int y = 0;
  bool operator==(const LivePoint&) const = default;
};

struct LiveRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool contains(LivePoint p) const { return p.x >= x && p.x < x + width && p.y >= y && p.y < y + height; }
  bool operator==(const LiveRect&) const = default;
};

struct LiveScreenArea {
  LiveRect frame;
  LiveRect available;  // without panels and docks
  bool primary = false;
};

// The screen `pointer` picks by the rule above; null without screens.
const LiveScreenArea* liveTargetScreen(const std::vector<LiveScreenArea>& screens, LivePoint pointer);

// The frame's top-left corner, or nothing without screens.
std::optional<LivePoint> liveCentredWindowOrigin(const std::vector<LiveScreenArea>& screens, LivePoint pointer,
                                                 int frameWidth, int frameHeight);

}  // namespace marlo
