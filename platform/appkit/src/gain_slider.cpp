/*
 * Maps a gain between 0 and 1 onto the slider's integer steps and back, and keeps the two
 * directions apart: setGain moves the handle without calling the handler, while a user's move
 * reaches the handler as a gain.
 */
#include "appkit/gain_slider.h"

#include <QGraphicsOpacityEffect>
#include <QSignalBlocker>

#include <cmath>

namespace appkit {

int gainToSliderValue(double gain) {
  // NaN needs its own test: it fails both range comparisons and would otherwise reach lround.
  if (std::isnan(gain) || gain <= 0) return 0;
  if (gain >= 1) return kGainSliderSteps;
  return static_cast<int>(std::lround(gain * kGainSliderSteps));
}

double sliderValueToGain(int value) { return static_cast<double>(value) / kGainSliderSteps; }

GainSlider::GainSlider(QWidget* parent) : QSlider(Qt::Horizontal, parent), opacity_(new QGraphicsOpacityEffect(this)) {
  setRange(0, kGainSliderSteps);
  setSingleStep(10);
  setPageStep(100);
  setTracking(true);
  opacity_->setOpacity(1.0);
  setGraphicsEffect(opacity_);
  // valueChanged is blocked while the model sets the value, so every emission here is the user's.
  QObject::connect(this, &QSlider::valueChanged, this, [this](int v) {
    if (handler_) handler_(sliderValueToGain(v));
  });
}

void GainSlider::setGain(double gain) {
  // While the user holds the handle, a gain from the model is dropped, not stored for later.
  if (isSliderDown()) return;
  const QSignalBlocker blocker(this);
  setValue(gainToSliderValue(gain));
}

void GainSlider::setTint(const QColor& tint) {
  if (tint == tint_) return;
  tint_ = tint;
  QPalette p = palette();
  p.setColor(QPalette::Highlight, tint);
  setPalette(p);
}

void GainSlider::setContentOpacity(double opacity) { opacity_->setOpacity(opacity); }

double GainSlider::contentOpacity() const { return opacity_->opacity(); }

}  // namespace appkit
