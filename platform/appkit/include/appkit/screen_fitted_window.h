// A top-level window as tall as its content within the screen: the desktop does not keep
// windows on screen by itself, so the window does.
//
// The content sits in a scroll area (no frame, no Tab stop of its own); a wheel turn over a
// picker, slider or spin box there scrolls unless that control has the keyboard focus
// (wheel_guard.h). Fitting, all in device-independent pixels, so at every scale factor:
//   content width  its size hint's width held within its minimum and maximum width; it may be
//                  laid out narrower, down to its minimum width (a fixed-width content cannot)
//   content height the height it needs at the width it gets (heightForWidth when it has one,
//                  else its size hint's height)
//   room           the screen's available geometry less the decorations (as far as the window
//                  system has told)
//   client size    the content's size when that fits the room. Otherwise the client is never
//                  wider or taller than the room: a content taller than the room scrolls
//                  vertically, with the scroll bar beside it (the client grows by its extent
//                  where the room allows, else the content gets narrower down to its minimum),
//                  and a content whose minimum width does not fit scrolls horizontally as well
//                  (the bar's extent then comes off the height that shows the content). With a
//                  preferred height the client is that tall instead of the content's height
//                  (within the same room): shorter content is stretched to it (its layout
//                  decides where it sits), taller content scrolls. Every part stays reachable
//   place          the frame is kept inside the available geometry; only an area smaller than
//                  the decorations themselves cannot hold it, and then its top-left corner
//                  wins: the title bar, with the close button, stays on screen
// The window's size is fixed at the client size (the user does not resize it). It fits again
// when its content asks for a new layout (a note appears, a row changes) and when the window
// system reports decorations it did not know of, keeping its place where it can.
//
// fitToScreen() picks the screen: the one given, else the one under the frame's centre, else the
// window's own, else the primary. Main thread only.
#pragma once

#include <QMargins>
#include <QPoint>
#include <QRect>
#include <QSize>
#include <QWidget>

#include <functional>
#include <optional>

class QScreen;
class QScrollArea;

namespace appkit {

struct WindowFit {
  QSize client;
  bool scrolls = false;              // vertically
  bool scrollsHorizontally = false;  // its minimum width does not fit the room
};

// What fitting needs of a content: the width it asks for, the narrowest it can be laid out at
// (at most `width`) and its height at a given width.
struct ContentExtent {
  int width = 0;
  int minimumWidth = 0;
  std::function<int(int width)> heightForWidth;
};

// The client size for `content` in `available` with decorations `frame` and scroll bars
// `scrollBarExtent` thick; a `preferredHeight` above 0 is the client's height where the room
// allows it, whatever the content's.
WindowFit fitContentToArea(const ContentExtent& content, const QRect& available, const QMargins& frame,
                           int scrollBarExtent, int preferredHeight = 0);
// The same for a content of one fixed size.
WindowFit fitContentToArea(QSize content, const QRect& available, const QMargins& frame, int scrollBarExtent,
                           int preferredHeight = 0);
// The frame's top-left corner that keeps `frame` inside `available` (the top-left edges win).
QPoint keepFrameInside(const QRect& frame, const QRect& available);

class ScreenFittedWindow : public QWidget {
 public:
  explicit ScreenFittedWindow(Qt::WindowFlags flags, QWidget* parent = nullptr);

  // Takes `content` into the scroll area (the window owns it) and fits.
  void setContent(QWidget* content);
  QWidget* content() const { return content_; }
  QScrollArea* scrollArea() const { return scroll_; }

  // The content's width and its height at that width, as described above.
  QSize contentSize() const;
  // The content's extent as fitting sees it.
  ContentExtent contentExtent() const;
  // The client's height where the screen has room for it (0, the default: the content's); fits
  // again.
  void setPreferredHeight(int height);
  int preferredHeight() const { return preferredHeight_; }
  // Sizes the window for `screen` (see above for the screen chosen when null) and keeps its frame
  // inside that screen's available geometry.
  void fitToScreen(QScreen* screen = nullptr);
  // Sizes the window for an available area directly (a screen the process does not have); later
  // fits keep to that area until the next fitToScreen().
  void fitToArea(const QRect& available);
  QScreen* currentScreen() const;
  QMargins frameMargins() const;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  bool event(QEvent* event) override;

 private:
  QScrollArea* scroll_ = nullptr;
  QWidget* content_ = nullptr;
  QMargins knownMargins_;
  bool fitting_ = false;
  int preferredHeight_ = 0;
  std::optional<QRect> givenArea_;

  void refit();
  void fit(const QRect& available);
};

}  // namespace appkit
