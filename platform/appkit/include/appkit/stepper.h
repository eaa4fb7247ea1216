// A pair of minus and plus buttons that step an integer within a range, one at a time, and stop
// at its ends (the button at an end is disabled). setValue() shows a value from the model
// without reporting it; a click reports the stepped value to the handler. Main thread only.
#pragma once

#include <QWidget>

#include <functional>

class QToolButton;

namespace appkit {

class Stepper final : public QWidget {
 public:
  Stepper(int minimum, int maximum, QWidget* parent = nullptr);

  void setValueHandler(std::function<void(int)> handler) { handler_ = std::move(handler); }
  void setValue(int value);  // clamped into the range
  int value() const { return value_; }
  int minimum() const { return minimum_; }
  int maximum() const { return maximum_; }

  // What the buttons do, as a click would.
  void stepDown() { step(-1); }
  void stepUp() { step(+1); }

  QToolButton* decrementButton() const { return down_; }
  QToolButton* incrementButton() const { return up_; }

 private:
  void step(int delta);
  void refreshButtons();

  int minimum_;
  int maximum_;
  int value_;
  std::function<void(int)> handler_;
  QToolButton* down_;
  QToolButton* up_;
};

}  // namespace appkit
