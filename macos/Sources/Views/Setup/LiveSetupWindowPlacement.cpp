/*
 * Picks the screen for a pointer position and centres a window frame in that screen's available
 * area.
 */
#include "Views/Setup/LiveSetupWindowPlacement.h"

#include <algorithm>

namespace marlo {
namespace {

// floor(a / 2) for negative a as well.
int halfDown(int a) { return a >= 0 ? a / 2 : -((-a + 1) / 2); }

}  // namespace

// The result points into `screens`, so it is valid only while that vector is unchanged.
const LiveScreenArea* liveTargetScreen(const std::vector<LiveScreenArea>& screens, LivePoint pointer) {
  for (const auto& s : screens) {
    if (s.frame.contains(pointer)) return &s;
  }
  for (const auto& s : screens) {
    if (s.primary) return &s;
  }
  return screens.empty() ? nullptr : &screens.front();
}

std::optional<LivePoint> liveCentredWindowOrigin(const std::vector<LiveScreenArea>& screens, LivePoint pointer,
                                                 int frameWidth, int frameHeight) {
  const LiveScreenArea* screen = liveTargetScreen(screens, pointer);
  if (!screen) return std::nullopt;
  const LiveRect& v = screen->available;
  const int cx = v.x + halfDown(v.width - frameWidth);
  const int cy = v.y + halfDown(v.height - frameHeight);
  // The left edge wins when the frame is too wide: 640 in 600 available from 0 gives cx = -20, min
  // -40, then max 0.
  const int x = std::max(std::min(cx, v.x + v.width - frameWidth), v.x);
  const int y = std::max(std::min(cy, v.y + v.height - frameHeight), v.y);
  return LivePoint{x, y};
}

}  // namespace marlo
