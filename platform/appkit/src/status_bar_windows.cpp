/*
 * Finds the window that shows a status bar item and converts window rectangles between coordinate
 * systems. statusBarWindows() lists the candidates, and remoteStatusItemAnchor() picks from such a
 * list the newcomer whose width matches the button. appKitFrame() turns a rectangle measured
 * downwards from the top into one measured upwards from the bottom.
 */
#include "appkit/status_bar_windows.h"

#include <cmath>
#include <limits>

namespace appkit {

std::vector<LiveStatusBarWindow> statusBarWindows(const WindowServer& server) {
  std::vector<LiveStatusBarWindow> found;
  const auto windows = server.onScreenWindows();
  if (!windows) return found;
  for (const WindowInfo& w : *windows) {
    if (w.layer != kStatusWindowLevel) continue;
    if (w.ownerName != kStatusBarOwnerName) continue;
    // Rejects numbers that the cast below would wrap.
    if (!w.number || *w.number < 0 || *w.number > std::numeric_limits<std::uint32_t>::max()) continue;
    if (!w.bounds) continue;
    const double height = w.bounds->height();
    // Written as a negation so that a NaN height is skipped too.
    if (!(height >= kStatusBarWindowMinHeight && height <= kStatusBarWindowMaxHeight)) continue;
    found.push_back({static_cast<std::uint32_t>(*w.number), *w.bounds});
  }
  return found;
}

std::optional<LiveStatusBarWindow> remoteStatusItemAnchor(const std::vector<LiveStatusBarWindow>& windows,
                                                          const std::set<std::uint32_t>& numbersBeforeStart,
                                                          double buttonWidth) {
  std::optional<LiveStatusBarWindow> best;
  for (const LiveStatusBarWindow& w : windows) {
    if (numbersBeforeStart.contains(w.number)) continue;
    if (!(std::abs(w.frame.width() - buttonWidth) < kAnchorWidthTolerance)) continue;
    if (!best || w.number > best->number) best = w;  // strict: the first of equal numbers stays
  }
  return best;
}

std::optional<QRectF> appKitFrame(const QRectF& rect, const std::vector<ScreenInfo>& screens) {
  const QPointF mid = rect.center();
  for (const ScreenInfo& screen : screens) {
    if (!screen.displayNumber) continue;
    const QRectF& b = screen.displayBounds;
    // The window server's containment: minimum edges in, maximum edges out (QRectF::contains
    // takes both edges).
    const bool contains = mid.x() >= b.left() && mid.x() < b.right() && mid.y() >= b.top() && mid.y() < b.bottom();
    if (!contains) continue;
    const double x = screen.frame.left() + (rect.left() - b.left());
    // Flips the vertical axis: on a display from 0 to 900, a rectangle whose bottom is at 24 lands
    // 876 above frame.top(), which here is the screen's lower edge.
    const double y = screen.frame.top() + (b.bottom() - rect.bottom());
    return QRectF(x, y, rect.width(), rect.height());
  }
  return std::nullopt;
}

}  // namespace appkit
