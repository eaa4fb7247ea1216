// A container whose background is a rounded rectangle filled with a colour role (for grouped
// content: a settings section, a notice). Children are laid out by the layout set on it.
// Main thread only.
#pragma once

#include <QWidget>

#include "appkit/ui_style.h"

namespace appkit {

class RoundedPanel final : public QWidget {
 public:
  explicit RoundedPanel(ColorRole fill = ColorRole::quaternary, double radius = 8, QWidget* parent = nullptr);
  void setFill(ColorRole fill);
  ColorRole fill() const { return fill_; }
  double radius() const { return radius_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  ColorRole fill_;
  double radius_;
};

}  // namespace appkit
