// The settings and setup pages as a user sees them on a given screen: the page's content in its
// window, fitted to the screen (appkit/screen_fitted_window.h). The image is the window; the
// problems say where the window leaves the screen, part of the content cannot be scrolled to, or
// a Tab stop in the window shows no focus marker of 3:1 (appkit/legibility.h), the scroll area
// itself included.
#pragma once

#include <QImage>
#include <QSize>
#include <QWidget>

#include <string>
#include <vector>

namespace gallery {

// Lends `content` to a window for the rendering and gives it back unparented.
QImage renderInWindow(QWidget& content, QSize screen, std::vector<std::string>& problems);
// The Tab stops of `content` in its scrolling window (fitted to a 1280×720 screen) that show no
// focus marker of 3:1, as appkit::controlsWithoutFocusMarker() reports them; `content` is lent
// and given back unparented.
std::vector<std::string> focusFaultsInWindow(QWidget& content);

}  // namespace gallery
