// A horizontal slider for a gain of 0 to 1, kept as the integer steps 0 to 1000.
//
// setGain() shows a value coming from the model: it never reports it back, and it leaves the
// slider alone while the user drags it (the drag's own value wins; the model catches up from
// it). A value moved by the user (drag, click, keys, wheel) reaches the handler given to
// setGainHandler() as the step divided by 1000. The tint colours the filled part of the groove;
// setContentOpacity() dims the whole slider without disabling it. Main thread only.
#pragma once

#include <QColor>
#include <QSlider>

#include <functional>

class QGraphicsOpacityEffect;

namespace appkit {

inline constexpr int kGainSliderSteps = 1000;

// 0...1 to 0...1000, rounded to the nearest step; out-of-range values clamp, NaN gives 0.
int gainToSliderValue(double gain);
double sliderValueToGain(int value);

class GainSlider final : public QSlider {
 public:
  explicit GainSlider(QWidget* parent = nullptr);

  void setGainHandler(std::function<void(double)> handler) { handler_ = std::move(handler); }
  void setGain(double gain);
  double gain() const { return sliderValueToGain(value()); }

  void setTint(const QColor& tint);
  QColor tint() const { return tint_; }
  void setContentOpacity(double opacity);
  double contentOpacity() const;

 private:
  std::function<void(double)> handler_;
  QColor tint_;
  QGraphicsOpacityEffect* opacity_;  // owned by the widget
};

}  // namespace appkit
