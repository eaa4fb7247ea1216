// Colours that follow the desktop's palette while the application runs.
//
// Views pick colours from the application's palette (text roles, the accent, icons tinted in a
// role, style sheets) when they build or render. When the desktop changes its palette (a light
// scheme to a dark one), Qt re-resolves the colours a widget inherits but not the ones a view
// set: followPalette() runs `apply` at once and again after every change of the application's
// palette, so those colours are picked afresh.
//
// One `apply` per widget and key: a second call with the same key replaces the first (a label
// given a role and then another keeps the last). The follower lives as long as the widget. Main
// thread only.
#pragma once

#include <functional>

class QWidget;

namespace appkit {

void followPalette(QWidget& widget, const char* key, std::function<void()> apply);

}  // namespace appkit
