/*
 * Puts a page's content into a temporary screen-fitted window, measures or inspects it there, and
 * gives it back. Both functions borrow the widget: it must leave the window before the window is
 * destroyed, because a Qt parent deletes its children and the page's shot still owns the view.
 * Problems come back as text for the caller to print, and none of them stops the rendering.
 */
#include "screen_windows.h"

#include <QApplication>
#include <QScrollArea>
#include <QScrollBar>

#include "appkit/legibility.h"
#include "appkit/screen_fitted_window.h"

namespace gallery {

QImage renderInWindow(QWidget& content, QSize screen, std::vector<std::string>& problems) {
  appkit::ScreenFittedWindow window(Qt::Window);
  window.setContent(&content);
  content.ensurePolished();
  QApplication::processEvents();
  const QRect available(QPoint(0, 0), screen);
  window.fitToArea(available);
  window.move(appkit::keepFrameInside(QRect(QPoint(0, 0), window.frameGeometry().size()), available));
  window.show();
  QApplication::processEvents();
  window.fitToArea(available);  // with what showing told of the content
  QApplication::processEvents();

  const QRect frame = window.frameGeometry();
  if (!available.contains(frame)) {
    problems.push_back("window " + std::to_string(frame.width()) + "x" + std::to_string(frame.height()) +
                       " leaves the screen " + std::to_string(screen.width()) + "x" + std::to_string(screen.height()));
  }
  const QScrollArea& scroll = *window.scrollArea();
  // The furthest content pixel that scrolling can show is the bar's maximum plus one viewport.
  // With content 900 high and a viewport of 600, a maximum of 300 reaches 900 and passes; a
  // maximum of 250 reaches 850 and is reported.
  const int needed = window.contentSize().height();
  const int reach = scroll.verticalScrollBar()->maximum() + scroll.viewport()->height();
  if (reach < needed) {
    problems.push_back("content " + std::to_string(needed) + " high, only " + std::to_string(reach) + " reachable");
  }
  if (scroll.viewport()->width() < content.width()) {
    problems.push_back("content " + std::to_string(content.width()) + " wide in a view " +
                       std::to_string(scroll.viewport()->width()) + " wide");
  }
  // Image and focus check both come before the hand-back, while the content is still inside the
  // window.
  const QImage image = window.grab().toImage();
  for (const std::string& focus : appkit::controlsWithoutFocusMarker(window)) problems.push_back("focus: " + focus);
  window.hide();
  window.scrollArea()->takeWidget();  // the page keeps its widget
  content.setParent(nullptr);
  return image;
}

// Runs without showing the window. Fitting may resize the content, so a caller that needs an image
// of the page at its own size must grab it first.
std::vector<std::string> focusFaultsInWindow(QWidget& content) {
  appkit::ScreenFittedWindow window(Qt::Window);
  window.setContent(&content);
  content.ensurePolished();
  window.fitToArea(QRect(0, 0, 1280, 720));
  QApplication::processEvents();
  std::vector<std::string> faults = appkit::controlsWithoutFocusMarker(window);
  window.scrollArea()->takeWidget();
  content.setParent(nullptr);
  return faults;
}

}  // namespace gallery
