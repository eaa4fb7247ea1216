/*
 * Steps an integer within fixed limits by a minus and a plus button. step() reports a changed
 * value to the handler, while setValue() stores one silently, so code can load a value without
 * hearing back.
 */
#include "appkit/stepper.h"

#include <QHBoxLayout>
#include <QToolButton>

#include <algorithm>

namespace appkit {

// A maximum below the minimum is raised to it, which std::clamp needs. The value starts at the
// allowed number nearest 0: 3 for a range of 3 to 9.
Stepper::Stepper(int minimum, int maximum, QWidget* parent)
    : QWidget(parent),
      minimum_(minimum),
      maximum_(std::max(minimum, maximum)),
      value_(std::clamp(0, minimum_, maximum_)),
      down_(new QToolButton(this)),
      up_(new QToolButton(this)) {
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  down_->setText(QStringLiteral("\u2212"));  // minus sign
  up_->setText(QStringLiteral("+"));
  for (QToolButton* b : {down_, up_}) {
    b->setAutoRaise(false);
    b->setFixedSize(22, 20);
    b->setFocusPolicy(Qt::TabFocus);
    layout->addWidget(b);
  }
  QObject::connect(down_, &QToolButton::clicked, this, [this] { stepDown(); });
  QObject::connect(up_, &QToolButton::clicked, this, [this] { stepUp(); });
  refreshButtons();
}

void Stepper::setValue(int value) {
  value_ = std::clamp(value, minimum_, maximum_);
  refreshButtons();
}

void Stepper::step(int delta) {
  const int next = std::clamp(value_ + delta, minimum_, maximum_);
  // A step that the limit swallows is not reported.
  if (next == value_) return;
  value_ = next;
  refreshButtons();
  if (handler_) handler_(value_);
}

void Stepper::refreshButtons() {
  down_->setEnabled(value_ > minimum_);
  up_->setEnabled(value_ < maximum_);
}

}  // namespace appkit
