#include "Views/LiveDeveloperSection.h"

#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "appkit/ui_style.h"

namespace marlo {

namespace {

constexpr int kRows = 9;
constexpr int kValueLines = 3;

void setRole(QLabel& label, appkit::ColorRole role) {
  QPalette p = label.palette();
  p.setColor(QPalette::WindowText, appkit::color(role));
  label.setPalette(p);
}

}  // namespace

LiveDeveloperSection::LiveDeveloperSection(QWidget* parent) : QWidget(parent), heading_(new QLabel(this)) {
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
    row->setSpacing(10);
    auto* label = new QLabel(this);
    label->setFont(caption);
    setRole(*label, appkit::ColorRole::secondary);
    auto* value = new QLabel(this);
    value->setObjectName(QStringLiteral("developerValue%1").arg(i));
    value->setFont(digits);
    value->setAlignment(Qt::AlignRight | Qt::AlignTop);
    value->setWordWrap(true);
    value->setTextInteractionFlags(Qt::TextSelectableByMouse);
    value->setMaximumHeight(QFontMetrics(digits).lineSpacing() * kValueLines);
    // The label keeps its width; the value takes the rest of the row (the row's spacing keeps
    // the two at least 8 apart) and wraps there.
    label->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
    value->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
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
  }
}

}  // namespace marlo
