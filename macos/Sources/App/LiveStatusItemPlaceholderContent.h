// Stands in for the mixer popover's content until the mixer views exist: a widget of the
// popover's width (330) that names the product.
#pragma once

#include <memory>

class QWidget;

namespace marlo {

inline constexpr int kLiveStatusItemContentWidth = 330;

std::unique_ptr<QWidget> makeLiveStatusItemPlaceholderContent();

}  // namespace marlo
