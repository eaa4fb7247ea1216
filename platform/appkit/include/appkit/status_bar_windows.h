// Finding the status item's own window in the window server's list, for a desktop whose status
// bar is drawn by another process: the status item's button then lives in that process's window,
// and a popover anchored on our button would appear in the wrong place. The search looks for a
// status-bar window that appeared when the item was created and has the button's width, and the
// popover is anchored on a window laid over it.
//
// Pure functions over an injected WindowServer. X11 and Wayland tray hosts report the icon's
// place themselves (or nothing), so the Linux window server lists nothing and the search always
// comes back empty there; the rest of the placement falls back to the tray's own geometry.
#pragma once

#include <QRectF>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace appkit {

// One status-bar window: `frame` is in the window server's global coordinates (origin at the
// top-left corner of the main display, y growing downward), the same orientation as Qt's.
struct LiveStatusBarWindow {
  std::uint32_t number = 0;
  QRectF frame;
  friend bool operator==(const LiveStatusBarWindow&, const LiveStatusBarWindow&) = default;
};

// One entry of the window server's window list. A field is empty when the entry lacks it or it
// has the wrong type.
struct WindowInfo {
  std::optional<std::int64_t> layer;
  std::optional<std::string> ownerName;
  std::optional<std::int64_t> number;
  std::optional<QRectF> bounds;  // window-server coordinates
};

// One screen as the toolkit sees it.
struct ScreenInfo {
  std::optional<std::uint32_t> displayNumber;  // a screen without one is skipped
  QRectF frame;                                // toolkit coordinates: origin at the main display's bottom-left, y up
  QRectF displayBounds;                        // the same display in window-server coordinates
};

class WindowServer {
 public:
  virtual ~WindowServer() = default;
  // The on-screen windows, desktop elements excluded, in the server's order; nothing when the
  // list cannot be read.
  virtual std::optional<std::vector<WindowInfo>> onScreenWindows() const = 0;
  virtual std::vector<ScreenInfo> screens() const = 0;
};

// The window server of a desktop without status-bar windows of its own (every Linux desktop).
class NullWindowServer final : public WindowServer {
 public:
  std::optional<std::vector<WindowInfo>> onScreenWindows() const override { return std::nullopt; }
  std::vector<ScreenInfo> screens() const override { return {}; }
};

inline constexpr std::int64_t kStatusWindowLevel = 25;
inline constexpr const char* kStatusBarOwnerName = "Control Center";
inline constexpr double kStatusBarWindowMinHeight = 20;
inline constexpr double kStatusBarWindowMaxHeight = 60;
// A candidate's width differs from the button's by less than this.
inline constexpr double kAnchorWidthTolerance = 2;

// The status-bar windows, in list order: status window level, owned by kStatusBarOwnerName, a
// number that fits 32 unsigned bits, bounds between 20 and 60 high (both included). Empty when
// the list cannot be read.
std::vector<LiveStatusBarWindow> statusBarWindows(const WindowServer& server);

// The window to anchor on: among `windows` whose number is not in `numbersBeforeStart` and whose
// width differs from `buttonWidth` by less than kAnchorWidthTolerance, the one with the greatest
// number (the first in list order among equal numbers). Nothing when none is left.
std::optional<LiveStatusBarWindow> remoteStatusItemAnchor(const std::vector<LiveStatusBarWindow>& windows,
                                                          const std::set<std::uint32_t>& numbersBeforeStart,
                                                          double buttonWidth);

// `rect` (window-server coordinates) in toolkit coordinates, converted through the screen whose
// display contains its midpoint (minimum edges included, maximum edges excluded): nothing when
// no screen does.
std::optional<QRectF> appKitFrame(const QRectF& rect, const std::vector<ScreenInfo>& screens);

}  // namespace appkit
