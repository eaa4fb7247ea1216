// The settings and setup pages as a user sees them on a given screen: the page's content in its
// window, fitted to the screen (appkit/screen_fitted_window.h). The image is the window; the
// problems say where the window leaves the screen or part of the content cannot be scrolled to.
#pragma once

#include <QImage>
#include <QSize>
#include <QWidget>

#include <string>
#include <vector>

namespace gallery {

// Lends `content` to a window for the rendering and gives it back unparented.
QImage renderInWindow(QWidget& content, QSize screen, std::vector<std::string>& problems);

}  // namespace gallery
