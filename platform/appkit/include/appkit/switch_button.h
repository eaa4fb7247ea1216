// An on/off switch: a rounded track with a knob, filled with the accent colour when on; while it
// has the focus a ring around the track shows it (appkit::focusMarkerColor).
// Checkable QAbstractButton: clicks and the space key toggle it and emit toggled(bool);
// setChecked() under a QSignalBlocker shows a value without reporting it. Main thread only.
#pragma once

#include <QAbstractButton>

namespace appkit {

class SwitchButton final : public QAbstractButton {
 public:
  explicit SwitchButton(QWidget* parent = nullptr);
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
};

}  // namespace appkit
