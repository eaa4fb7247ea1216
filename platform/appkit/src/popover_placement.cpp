#include "appkit/popover_placement.h"

#include <algorithm>

namespace appkit {

PopoverAnchor choosePopoverAnchor(const std::optional<QRect>& remoteWindow, const QRect& trayGeometry,
                                  const std::optional<QPoint>& cursorAtActivation, const QRect& primaryAvailable) {
  if (remoteWindow) return {*remoteWindow, PopoverAnchorSource::remoteWindow};
  if (trayGeometry.isValid() && !trayGeometry.isEmpty()) return {trayGeometry, PopoverAnchorSource::trayGeometry};
  if (cursorAtActivation) return {QRect(*cursorAtActivation, QSize(1, 1)), PopoverAnchorSource::cursor};
  // A zero-height rectangle on the top edge: "below" it is the top of the area.
  const QRect corner(primaryAvailable.x() + primaryAvailable.width() - 1, primaryAvailable.y(), 1, 0);
  return {corner, PopoverAnchorSource::screenCorner};
}

namespace {

// Moves [start, start + length) inside [low, low + span), preferring `low` when it cannot fit.
int clampSpan(int start, int length, int low, int span) {
  return std::max(low, std::min(start, low + span - length));
}

}  // namespace

QRect placePopover(const QSize& size, const QRect& anchor, const QRect& available) {
  // Integer centres in doubled units, so odd widths do not drift by one.
  const int anchorCentre2 = 2 * anchor.x() + anchor.width();
  const int x = (anchorCentre2 - size.width()) / 2;
  const bool above = 2 * anchor.y() + anchor.height() > 2 * available.y() + available.height();
  const int y = above ? anchor.y() - size.height() : anchor.y() + anchor.height();
  return QRect(clampSpan(x, size.width(), available.x(), available.width()),
               clampSpan(y, size.height(), available.y(), available.height()), size.width(), size.height());
}

}  // namespace appkit
