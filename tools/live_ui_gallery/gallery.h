// The interface gallery: named states of the application's windows rendered offscreen to PNG
// files for a person to look at, each checked for its width and its named parts.
//
// A page makes one widget (and whatever must live as long as it) and says which parts (widget
// object names) must be visible in it and which must not. Pages come from providers, one per
// area; to add an area, write a provider returning its pages and list it in main.cpp.
#pragma once

#include <QWidget>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Localization/LiveStrings.h"
#include "dispatch/executor.h"

namespace gallery {

struct Context {
  dispatch::Executor& main;
  marlo::LiveStrings strings;
};

struct Shot {
  std::shared_ptr<void> owner;  // kept alive until the widget is saved
  QWidget* widget = nullptr;    // owned by `owner` or by the widget tree under it
};

struct Page {
  std::string file;                      // "popover_off.png"
  int width = 0;                         // the widget's required width in pixels
  std::vector<std::string> parts;        // object names that must be visible
  std::vector<std::string> absentParts;  // object names that must be hidden or missing
  std::function<Shot(Context&)> make;
};

// The mixer popover in its named states.
std::vector<Page> popoverPages();
// The settings window's form in its named states.
std::vector<Page> settingsPages();
// The first-run setup window's content, one page per step state.
std::vector<Page> setupPages();

}  // namespace gallery
