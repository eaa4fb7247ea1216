// The mixer's rows: a gain row (master or stem) and the key-shift row. Each applies its render
// model (LiveMixerRowModels.h) and reports the user's actions to the closures it was given; it
// never sees the store.
//
// Gain row:  [symbol 16][name]  [slider .............]  [value 38, trailing]
//   The name column is at least 50 wide and as wide as the longest name of the rows shown
//   together (the popover sets it with setNameWidth), so no name is cut and the sliders line up.
//   The name button and, while muted, the "muted" value button both call onToggleMute. The
//   slider reports every move to onGainChanged, muted or not; a model value never moves a
//   slider the user is dragging.
// Key-shift row:  [music.note 16][label, at least 68]  ...  [- +][value, at least 82, trailing]
//
// Main thread only.
#pragma once

#include <QWidget>

#include <cstdint>
#include <functional>

#include "Views/LiveMixerRowModels.h"

class QLabel;

namespace appkit {
class GainSlider;
class PlainButton;
class Stepper;
class SymbolView;
}  // namespace appkit

namespace marlo {

class LiveGainRow final : public QWidget {
 public:
  LiveGainRow(std::function<void()> onToggleMute, std::function<void(double)> onGainChanged, QWidget* parent = nullptr);
  void apply(const LiveGainRowModel& model);
  // The width the name needs in its font, and the width of the name column.
  int naturalNameWidth() const;
  void setNameWidth(int width);

  appkit::PlainButton* muteButton() const { return muteButton_; }
  appkit::GainSlider* slider() const { return slider_; }
  QLabel* percentageLabel() const { return percentage_; }
  appkit::PlainButton* mutedButton() const { return mutedButton_; }

 private:
  appkit::PlainButton* muteButton_;
  appkit::GainSlider* slider_;
  QLabel* percentage_;
  appkit::PlainButton* mutedButton_;
  QWidget* value_;
  std::function<void()> onToggleMute_;
};

class LiveKeyShiftRow final : public QWidget {
 public:
  LiveKeyShiftRow(std::function<void(std::int64_t)> onSemitonesChanged, QWidget* parent = nullptr);
  void apply(const LiveKeyShiftRowModel& model);

  appkit::Stepper* stepper() const { return stepper_; }
  QLabel* valueLabel() const { return value_; }

 private:
  appkit::SymbolView* symbol_;
  QLabel* label_;
  appkit::Stepper* stepper_;
  QLabel* value_;
};

}  // namespace marlo
