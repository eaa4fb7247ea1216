// A check box whose box can be seen, checked or not, in every palette: the box's edge reads at 3:1
// or more against the window it sits on (kMinimumMarkerContrast).
//
// The desktop style draws the edge from the window's colour (Fusion: a shade darker, about 1.7:1
// on its light palette and less on a dark one) and fills the box with the Base colour (#3d3d3d on
// a dark #222020 window, 1.6:1), so an unchecked box all but disappears. This one draws the box's
// edge again over the style's, in controlEdgeColor() (ui_style.h), taken from its palette at each
// paint (it follows a palette change). Everything else is QCheckBox's. Main thread only.
#pragma once

#include <QCheckBox>

namespace appkit {

class CheckBox final : public QCheckBox {
 public:
  explicit CheckBox(QWidget* parent = nullptr) : QCheckBox(parent) {}

 protected:
  void paintEvent(QPaintEvent* event) override;
};

}  // namespace appkit
