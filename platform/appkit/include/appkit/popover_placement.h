// Where the mixer popover (and the context menu) appears: hung from an anchor rectangle in Qt's
// global coordinates.
//
// The anchor is the first of:
//   1. the remote status-bar window (see status_bar_windows.h; never on Linux);
//   2. the tray icon's geometry, when valid: XEmbed hosts (trayer, Xfce, MATE...) report it;
//   3. the cursor at the last activation: StatusNotifierItem hosts (KDE Plasma, the GNOME
//      AppIndicator extension) report an empty geometry, and the user just clicked the icon;
//   4. the top-right corner of the primary screen's available area, where the setup's "show
//      the mixer" lands when no click happened and the host never tells the geometry (an
//      XEmbed icon that is only waiting to be docked is not placed at all: the surface waits).
// Without 3 and 4 a presentation could never succeed on a StatusNotifierItem host.
//
// Pure functions; the surface gathers the inputs.
#pragma once

#include <QPoint>
#include <QRect>
#include <QSize>

#include <optional>

namespace appkit {

enum class PopoverAnchorSource { remoteWindow, trayGeometry, cursor, screenCorner };

struct PopoverAnchor {
  QRect rect;  // may be zero-sized: only its edges are used
  PopoverAnchorSource source = PopoverAnchorSource::screenCorner;
  friend bool operator==(const PopoverAnchor&, const PopoverAnchor&) = default;
};

PopoverAnchor choosePopoverAnchor(const std::optional<QRect>& remoteWindow, const QRect& trayGeometry,
                                  const std::optional<QPoint>& cursorAtActivation, const QRect& primaryAvailable);

// A `size` rectangle centred horizontally on the anchor, directly below it, or directly above it
// when the anchor's centre lies in the lower half of `available` (a bottom panel); then moved
// inside `available`, keeping its top-left corner inside when it is larger.
QRect placePopover(const QSize& size, const QRect& anchor, const QRect& available);

}  // namespace appkit
