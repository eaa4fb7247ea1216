#include "Views/LiveDeveloperSection.h"

#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QStringList>
#include <QTextLayout>
#include <QVBoxLayout>

#include "appkit/follow_palette.h"
#include "appkit/text_label.h"
#include "appkit/ui_style.h"

namespace marlo {

namespace {

constexpr int kRows = 9;
constexpr int kRowSpacing = 10;
constexpr int kMaxValueLines = 3;

void setLabelRole(QLabel& label, appkit::ColorRole role) {
  appkit::followPalette(label, "textRole", [&label, role] {
    QPalette p = label.palette();
    p.setColor(QPalette::WindowText, appkit::textColor(role));
    label.setPalette(p);
  });
}

}  // namespace

LiveDeveloperValueLines liveDeveloperValueLines(const QString& text, const QFont& font, int width) {
  LiveDeveloperValueLines out;
  QTextLayout layout(text, font);
  QTextOption option;
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  layout.setTextOption(option);
  layout.beginLayout();
  std::vector<QString> lines;
  for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
    line.setLineWidth(width);
    lines.push_back(text.mid(line.textStart(), line.textLength()));
  }
  layout.endLayout();
  out.isCapped = lines.size() > static_cast<std::size_t>(kMaxValueLines);
  if (out.isCapped) {
    // The last line that is shown holds the rest of the text, cut with an ellipsis.
    QString rest;
    for (std::size_t i = kMaxValueLines - 1; i < lines.size(); ++i) rest += lines[i];
    lines.resize(kMaxValueLines);
    lines.back() = QFontMetrics(font).elidedText(rest.trimmed(), Qt::ElideRight, width);
  }
  for (QString& line : lines) {
    while (line.endsWith(QLatin1Char(' '))) line.chop(1);  // the space a line broke at
  }
  QStringList joined;
  for (const QString& line : lines) joined << line;
  out.text = joined.join(QLatin1Char('\n'));
  out.lineCount = static_cast<int>(lines.size());
  return out;
}

LiveDeveloperSection::LiveDeveloperSection(int width, QWidget* parent)
    : QWidget(parent), width_(width), heading_(new appkit::TextLabel(this)) {
  setObjectName(QStringLiteral("developerSection"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(7);
  heading_->setFont(appkit::font(appkit::FontToken::caption2, QFont::DemiBold));
  setLabelRole(*heading_, appkit::ColorRole::secondary);
  layout->addWidget(heading_);
  const QFont caption = appkit::font(appkit::FontToken::caption);
  const QFont digits = appkit::monospacedDigitFont(appkit::FontToken::caption);
  for (int i = 0; i < kRows; ++i) {
    auto* row = new QHBoxLayout;
    row->setSpacing(kRowSpacing);
    auto* label = new appkit::TextLabel(this);
    label->setFont(caption);
    setLabelRole(*label, appkit::ColorRole::secondary);
    auto* value = new appkit::TextLabel(this);
    value->setObjectName(QStringLiteral("developerValue%1").arg(i));
    value->setFont(digits);
    value->setAlignment(Qt::AlignRight | Qt::AlignTop);
    value->setTextFormat(Qt::PlainText);
    value->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // The label keeps its width; the value takes the rest of the row (the row's spacing keeps
    // the two at least 8 apart). The value is broken into lines here, at that width, so its
    // height is exactly its lines: it grows and shrinks with the text, leaving no gap behind.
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
    const QString full = present ? QString::fromStdString(model.rows[i].second) : QString();
    const int valueWidth = width_ - labels_[i]->sizeHint().width() - kRowSpacing;
    // At most three lines; a longer value ends with an ellipsis and shows whole as its tooltip.
    const LiveDeveloperValueLines lines = liveDeveloperValueLines(full, values_[i]->font(), valueWidth);
    values_[i]->setText(lines.text);
    values_[i]->setToolTip(lines.isCapped ? full : QString());
  }
}

}  // namespace marlo
