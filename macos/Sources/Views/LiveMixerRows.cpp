/*
 * Builds the two kinds of mixer row and copies render models onto their widgets. Constructors
 * create the widgets and wire the closures once; apply() can then run any number of times,
 * replacing texts, colours and values without touching the wiring. User input travels the other
 * way, from button, slider or stepper straight to the closure, and the rows change their look only
 * when the next model is applied. Name widths are settled across rows by the caller, which
 * measures after apply() and then sets one common width.
 */
#include "Views/LiveMixerRows.h"

#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>

#include <algorithm>
#include <cmath>

#include "Views/Common/LiveFormWidgets.h"
#include "appkit/gain_slider.h"
#include "appkit/plain_button.h"
#include "appkit/stepper.h"
#include "appkit/symbol_icons.h"
#include "appkit/text_label.h"
#include "appkit/ui_style.h"

namespace marlo {

namespace {

using form::qs;

// Lower bounds in pixels, not final sizes: longer translations or larger fonts widen the columns
// beyond them.
constexpr int kValueFrameWidth = 38;
constexpr int kNameFrameWidth = 50;
constexpr int kKeyShiftLabelWidth = 68;
constexpr int kKeyShiftValueWidth = 82;

}  // namespace

// Only the mute closure is kept in the row, since two buttons share it; the gain closure is moved
// into the slider at the end and can't be used here afterwards.
LiveGainRow::LiveGainRow(std::function<void()> onToggleMute, std::function<void(double)> onGainChanged, QWidget* parent)
    : QWidget(parent),
      muteButton_(new appkit::PlainButton(this)),
      slider_(new appkit::GainSlider(this)),
      percentage_(new appkit::TextLabel(this)),
      mutedButton_(new appkit::PlainButton(this)),
      value_(new QWidget(this)),
      onToggleMute_(std::move(onToggleMute)) {
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(8);
  muteButton_->setObjectName(QStringLiteral("muteButton"));
  muteButton_->setTextFrame(kNameFrameWidth, Qt::AlignLeft);
  layout->addWidget(muteButton_);
  slider_->setObjectName(QStringLiteral("gainSlider"));
  // The slider has the only stretch factor in the row, so it takes up all width left by the name
  // and value columns.
  layout->addWidget(slider_, 1);

  // The value: the percentage, or the "muted" button in its place, in a trailing frame 38 wide
  // (wider when the font needs it for "100%" or the muted title, the same in every row).
  QWidget* value = value_;
  value->setFixedWidth(kValueFrameWidth);
  auto* valueLayout = new QHBoxLayout(value);
  valueLayout->setContentsMargins(0, 0, 0, 0);
  valueLayout->setSpacing(0);
  // The stretch pushes whichever value widget is visible to the trailing edge.
  valueLayout->addStretch(1);
  percentage_->setObjectName(QStringLiteral("percentage"));
  percentage_->setFont(appkit::monospacedDigitFont(appkit::FontToken::caption));
  percentage_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  // Secondary, re-applied by the label itself whenever its palette is resolved again (a desktop
  // palette change), like every text in a role.
  form::setRole(*percentage_, appkit::ColorRole::secondary);
  // Created as a child of the row, then moved into the value frame so that its position is
  // relative to that frame.
  percentage_->setParent(value);
  valueLayout->addWidget(percentage_);
  mutedButton_->setObjectName(QStringLiteral("mutedButton"));
  mutedButton_->setFont(appkit::font(appkit::FontToken::caption));
  mutedButton_->setParent(value);
  valueLayout->addWidget(mutedButton_);
  layout->addWidget(value);

  QObject::connect(muteButton_, &QAbstractButton::clicked, this, [this] {
    if (onToggleMute_) onToggleMute_();
  });
  QObject::connect(mutedButton_, &QAbstractButton::clicked, this, [this] {
    if (onToggleMute_) onToggleMute_();
  });
  slider_->setGainHandler(std::move(onGainChanged));
}

// Safe to repeat with any model: whatever differs between muted and unmuted is either set in both
// cases or belongs to a widget that is hidden in the other one.
void LiveGainRow::apply(const LiveGainRowModel& m) {
  setObjectName(QStringLiteral("row.") + QString::fromUtf8(m.control.id().data(), static_cast<qsizetype>(m.control.id().size())));
  muteButton_->setText(qs(m.name));
  muteButton_->setFont(appkit::font(appkit::FontToken::subheadline, m.nameIsMedium ? QFont::Medium : QFont::Normal));
  muteButton_->setSymbol(m.symbolName, appkit::color(m.symbolColor), 14, 16);
  muteButton_->setToolTip(qs(m.muteHelp));
  muteButton_->setAccessibleName(qs(m.muteHelp));

  slider_->setGain(m.gain);
  slider_->setTint(appkit::withOpacity(appkit::color(m.sliderTint), m.sliderTintOpacity));
  slider_->setContentOpacity(m.sliderOpacity);
  slider_->setAccessibleName(qs(m.name));

  // Both candidate texts are measured whatever the current state, so muting a row doesn't resize
  // its slider. With a muted title of 41 pixels and "100%" at 30, the frame becomes 43; if both
  // are at most 36, it stays at 38.
  const int needed = std::max(QFontMetrics(mutedButton_->font()).horizontalAdvance(qs(m.mutedTitle)),
                              QFontMetrics(percentage_->font()).horizontalAdvance(QStringLiteral("100%")));
  value_->setFixedWidth(std::max(kValueFrameWidth, needed + 2));
  percentage_->setVisible(!m.isMuted);
  mutedButton_->setVisible(m.isMuted);
  if (m.isMuted) {
    mutedButton_->setText(qs(m.valueText));
    // The dimmed slider says "muted"; the word itself stays readable.
    mutedButton_->setTextColor(appkit::textColor(appkit::ColorRole::secondary));
    mutedButton_->setToolTip(qs(m.valueHelp));
    mutedButton_->setAccessibleName(qs(m.valueHelp));
  } else {
    percentage_->setText(qs(m.valueText));
  }
}

// Measures the text and font last set by apply(), so call it afterwards. A width of 61.2 is
// rounded up to 62 and given one spare pixel, making 63; short names report 50.
int LiveGainRow::naturalNameWidth() const {
  return std::max(kNameFrameWidth,
                  static_cast<int>(std::ceil(QFontMetricsF(muteButton_->font()).horizontalAdvance(muteButton_->text()))) + 1);
}

// Widths under 50 are raised to 50, so a caller can't shrink the column below its minimum.
void LiveGainRow::setNameWidth(int width) { muteButton_->setTextFrame(std::max(kNameFrameWidth, width), Qt::AlignLeft); }

// The stepper gets the same limits that the model builder clamps to. The closure lives in the
// stepper's handler, not in a member of the row.
LiveKeyShiftRow::LiveKeyShiftRow(std::function<void(std::int64_t)> onSemitonesChanged, QWidget* parent)
    : QWidget(parent),
      symbol_(new appkit::SymbolView(14, this)),
      label_(new appkit::TextLabel(this)),
      stepper_(new appkit::Stepper(static_cast<int>(kKeyShiftMinimum), static_cast<int>(kKeyShiftMaximum), this)),
      value_(new appkit::TextLabel(this)) {
  setObjectName(QStringLiteral("keyShiftRow"));
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(8);
  symbol_->setFixedWidth(16);
  layout->addWidget(symbol_);
  label_->setMinimumWidth(kKeyShiftLabelWidth);
  label_->setFont(appkit::font(appkit::FontToken::subheadline, QFont::Medium));
  layout->addWidget(label_);
  layout->addStretch(1);
  stepper_->setObjectName(QStringLiteral("keyShiftStepper"));
  layout->addWidget(stepper_);
  value_->setMinimumWidth(kKeyShiftValueWidth);
  value_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  value_->setFont(appkit::monospacedDigitFont(appkit::FontToken::caption));
  form::setRole(*value_, appkit::ColorRole::secondary);
  layout->addWidget(value_);
  // The stepper counts in int and the closure takes a 64-bit value; the conversion widens, so it
  // loses nothing.
  stepper_->setValueHandler([onSemitonesChanged = std::move(onSemitonesChanged)](int v) {
    if (onSemitonesChanged) onSemitonesChanged(v);
  });
}

void LiveKeyShiftRow::apply(const LiveKeyShiftRowModel& m) {
  symbol_->setSymbol(m.symbolName, appkit::color(appkit::ColorRole::secondary));
  label_->setText(qs(m.label));
  // The narrowing cast keeps the value intact for models made by makeLiveKeyShiftRowModel, which
  // are limited to -6 through 6.
  stepper_->setValue(static_cast<int>(m.semitones));
  stepper_->setAccessibleName(qs(m.label));
  stepper_->setAccessibleDescription(qs(m.valueText));
  value_->setText(qs(m.valueText));
}

}  // namespace marlo
