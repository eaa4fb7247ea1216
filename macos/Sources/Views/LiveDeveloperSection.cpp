#include "Views/LiveDeveloperSection.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "appkit/text_label.h"
#include "appkit/ui_style.h"

namespace marlo {

namespace {

constexpr int kRows = 9;
constexpr int kRowSpacing = 10;

void setRole(QLabel& label, appkit::ColorRole role) {
  QPalette p = label.palette();
  p.setColor(QPalette::WindowText, appkit::textColor(role));
  label.setPalette(p);
}

}  // namespace

LiveDeveloperSection::LiveDeveloperSection(int width, QWidget* parent)
    : QWidget(parent), width_(width), heading_(new appkit::TextLabel(this)) {
  setObjectName(QStringLiteral("developerSection"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(7);
  heading_->setFont(appkit::font(appkit::FontToken::caption2, QFont::DemiBold));
  setRole(*heading_, appkit::ColorRole::secondary);
  layout->addWidget(heading_);
  const QFont caption = appkit::font(appkit::FontToken::caption);
  const QFont digits = appkit::monospacedDigitFont(appkit::FontToken::caption);
  for (int i = 0; i < kRows; ++i) {
    auto* row = new QHBoxLayout;
    row->setSpacing(kRowSpacing);
    auto* label = new appkit::TextLabel(this);
    label->setFont(caption);
    setRole(*label, appkit::ColorRole::secondary);
    auto* value = new appkit::TextLabel(this);
    value->setObjectName(QStringLiteral("developerValue%1").arg(i));
    value->setFont(digits);
    value->setAlignment(Qt::AlignRight | Qt::AlignTop);
    value->setWordWrap(true);
    value->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // The label keeps its width; the value takes the rest of the row (the row's spacing keeps
    // the two at least 8 apart) and wraps there.
    // The value keeps the height-for-width that word wrap gave it: without it the popover would
    // be sized for a single line and cut the value's further lines.
    label->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
    QSizePolicy wrapping(QSizePolicy::Expanding, QSizePolicy::Preferred);
    wrapping.setHeightForWidth(true);
    value->setSizePolicy(wrapping);
    row->addWidget(label, 0, Qt::AlignTop);
    row->addWidget(value, 1);
    layout->addLayout(row);
    labels_.push_back(label);
    values_.push_back(value);
  }
}

void LiveDeveloperSection::apply(const LiveDeveloperSectionModel& model) {
  heading_->setText(QString::fromStdString(model.heading));
  for (std::size_t i = 0; i < labels_.size(); ++i) {
    const bool present = i < model.rows.size();
    labels_[i]->setText(present ? QString::fromStdString(model.rows[i].first) : QString());
    values_[i]->setText(present ? QString::fromStdString(model.rows[i].second) : QString());
    // Each value is at least as high as its lines at the width its row leaves it, so the popover
    // is sized for all of them (a nested height-for-width alone undercounts them).
    const int valueWidth = width_ - labels_[i]->sizeHint().width() - kRowSpacing;
    values_[i]->setMinimumHeight(present ? values_[i]->heightForWidth(valueWidth) : 0);
  }
}

}  // namespace marlo
