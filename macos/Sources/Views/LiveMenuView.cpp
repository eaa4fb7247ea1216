#include "Views/LiveMenuView.h"

#include <QApplication>
#include <QButtonGroup>
#include <QFrame>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include <algorithm>
#include <utility>

#include "Views/Common/LiveFormWidgets.h"
#include "Views/LiveDeveloperSection.h"
#include "Views/LiveMixerRows.h"
#include "appkit/focus_ring.h"
#include "appkit/follow_palette.h"
#include "appkit/keep_focus.h"
#include "appkit/switch_button.h"
#include "appkit/symbol_icons.h"
#include "appkit/text_label.h"
#include "appkit/ui_style.h"

namespace marlo {

namespace {

using form::qs;

constexpr int kMargin = 16;

// The 7 by 7 status dot.
class StatusDot final : public QWidget {
 public:
  explicit StatusDot(QWidget* parent) : QWidget(parent) { setFixedSize(7, 7); }
  void setColor(const QColor& color) {
    if (color == color_) return;
    color_ = color;
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(color_);
    p.drawEllipse(QRectF(rect()));
  }

 private:
  QColor color_;
};

// One segment of the separation picker, drawn for its state from the application's palette: the
// chosen one stands out from the others by 3:1 (a fill of its own under a readable text), and
// the picker's outline reads at 3:1 on the window (Fusion's pressed shade differed by 1.34:1 and
// its outline by less than 2:1). Neighbours share one line between them.
void styleSegment(QAbstractButton& button, bool first, bool last) {
  const QPalette palette = QApplication::palette();
  const QColor fill = palette.color(QPalette::Active, QPalette::Button);
  const appkit::StateColors chosen = appkit::selectedStateColors(palette, fill);
  const bool checked = button.isChecked();
  const QString sheet =
      QStringLiteral("QPushButton { background-color: %1; color: %2; border: 1px solid %3; %4"
                     " border-top-left-radius: %5px; border-bottom-left-radius: %5px;"
                     " border-top-right-radius: %6px; border-bottom-right-radius: %6px; padding: 4px 8px; }"
                     " QPushButton:disabled { color: %7; }")
          .arg((checked ? chosen.fill : fill).name(), (checked ? chosen.text : palette.color(QPalette::Active, QPalette::ButtonText)).name(),
               appkit::controlEdgeColor(palette).name(), first ? QString() : QStringLiteral("border-left: none;"))
          .arg(first ? 5 : 0)
          .arg(last ? 5 : 0)
          .arg((checked ? chosen.text : palette.color(QPalette::Disabled, QPalette::ButtonText)).name());
  if (button.styleSheet() != sheet) button.setStyleSheet(sheet);
}

QLabel* sectionHeading(QWidget* parent) {
  auto* label = new appkit::TextLabel(parent);
  label->setFont(appkit::font(appkit::FontToken::caption2, QFont::DemiBold));
  form::setRole(*label, appkit::ColorRole::secondary);
  return label;
}

}  // namespace

LiveMenuView::LiveMenuView(LiveMenuViewStore& store, LiveDeveloperFlag developerFlag, LiveStrings strings, QWidget* parent)
    : QWidget(parent), store_(store), developerFlag_(std::move(developerFlag)), strings_(std::move(strings)) {
  setObjectName(QStringLiteral("liveMenu"));
  appkit::enableFocusRings();
  setFixedWidth(kLiveMenuWidth);
  setAutoFillBackground(true);
  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(kMargin, kMargin, kMargin, kMargin);
  root->setSpacing(14);
  buildHeader(*root);
  buildNotice(*root);
  root->addWidget(form::divider(this));
  buildMixer(*root);
  developerDivider_ = form::divider(this);
  root->addWidget(developerDivider_);
  developer_ = new LiveDeveloperSection(kLiveMenuWidth - 2 * kMargin, this);
  root->addWidget(developer_);

  lastDeveloperVisible_ = developerFlag_.isVisible.get();
  storeObservation_ = store_.observable().observeRefresh([this] { render(); });
  if (developerFlag_.observable) {
    // Each announcement comes before its write, so the value read then is the one the previous
    // change left: a hide followed by a show within one turn is still a hide.
    flagWillChange_ = developerFlag_.observable->observeWillChange([this] { noteDeveloperVisibility(); });
    flagObservation_ = developerFlag_.observable->observeRefresh([this] { developerFlagRefreshed(); });
  }
  // Rendered now and again when the desktop's palette changes: the status colours and symbols
  // are picked from the palette on each render.
  appkit::followPalette(*this, "render", [this] { render(); });
}

LiveMenuView::~LiveMenuView() = default;

// A box layout's own hint measures wrapped texts at a width of its choosing; the height that
// counts is the one at the popover's fixed width.
QSize LiveMenuView::sizeHint() const {
  const QSize natural = QWidget::sizeHint();
  return QSize(kLiveMenuWidth, hasHeightForWidth() ? heightForWidth(kLiveMenuWidth) : natural.height());
}

void LiveMenuView::buildHeader(QVBoxLayout& root) {
  auto* header = new QWidget(this);
  header->setObjectName(QStringLiteral("header"));
  auto* row = new QHBoxLayout(header);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(10);
  statusSymbol_ = new appkit::SymbolView(25, header);
  statusSymbol_->setObjectName(QStringLiteral("statusSymbol"));
  statusSymbol_->setFixedSize(25, 25);
  row->addWidget(statusSymbol_, 0, Qt::AlignVCenter);

  auto* titles = new QVBoxLayout;
  titles->setSpacing(2);
  title_ = new appkit::TextLabel(header);
  title_->setObjectName(QStringLiteral("title"));
  title_->setFont(appkit::font(appkit::FontToken::headline));
  titles->addWidget(title_);
  auto* statusRow = new QHBoxLayout;
  statusRow->setSpacing(5);
  statusDot_ = new StatusDot(header);
  statusDot_->setObjectName(QStringLiteral("statusDot"));
  statusRow->addWidget(statusDot_, 0, Qt::AlignVCenter);
  statusLine_ = new appkit::TextLabel(header);
  statusLine_->setObjectName(QStringLiteral("statusLine"));
  statusLine_->setFont(appkit::font(appkit::FontToken::caption));
  statusLine_->setWordWrap(false);
  form::setRole(*statusLine_, appkit::ColorRole::secondary);
  statusFade_ = new QGraphicsOpacityEffect(statusLine_);
  statusFade_->setOpacity(1.0);
  statusLine_->setGraphicsEffect(statusFade_);
  statusRow->addWidget(statusLine_, 1);
  titles->addLayout(statusRow);
  row->addLayout(titles, 1);

  liveSwitch_ = new appkit::SwitchButton(header);
  liveSwitch_->setObjectName(QStringLiteral("liveSwitch"));
  row->addWidget(liveSwitch_, 0, Qt::AlignVCenter);
  // The click has already flipped the switch; the store may refuse (setup still to finish) without
  // publishing anything, so the switch shows the store's answer as soon as the call returns.
  QObject::connect(liveSwitch_, &QAbstractButton::toggled, this, [this](bool on) {
    store_.setEnabledByUser(on);
    const QSignalBlocker blocker(liveSwitch_);
    liveSwitch_->setChecked(store_.inputs().isEnabled);
  });
  root.addWidget(header);
}

void LiveMenuView::buildNotice(QVBoxLayout& root) {
  notice_ = new QWidget(this);
  notice_->setObjectName(QStringLiteral("notice"));
  auto* column = new QVBoxLayout(notice_);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(5);
  noticeText_ = new appkit::TextLabel(notice_);
  noticeText_->setObjectName(QStringLiteral("noticeText"));
  noticeText_->setFont(appkit::font(appkit::FontToken::caption));
  noticeText_->setWordWrap(true);
  form::setRole(*noticeText_, appkit::ColorRole::red);
  column->addWidget(noticeText_);
  noticeButtons_ = new QHBoxLayout;
  noticeButtons_->setSpacing(6);
  noticeButtons_->addStretch(1);
  column->addLayout(noticeButtons_);
  root.addWidget(notice_);
}

void LiveMenuView::buildMixer(QVBoxLayout& root) {
  auto* section = new QWidget(this);
  section->setObjectName(QStringLiteral("mixControls"));
  auto* column = new QVBoxLayout(section);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(9);
  separationHeading_ = sectionHeading(section);
  separationHeading_->setObjectName(QStringLiteral("separationHeading"));
  column->addWidget(separationHeading_);

  // The segmented picker: exclusive checkable buttons side by side.
  separationPicker_ = new QWidget(section);
  separationPicker_->setObjectName(QStringLiteral("separationPicker"));
  auto* segments = new QHBoxLayout(separationPicker_);
  segments->setContentsMargins(0, 0, 0, 0);
  segments->setSpacing(0);
  separationGroup_ = new QButtonGroup(separationPicker_);
  separationGroup_->setExclusive(true);
  const auto types = allCases<LiveSeparationType>();
  for (const LiveSeparationType type : types) {
    auto* button = new QPushButton(separationPicker_);
    button->setObjectName(QStringLiteral("separation.") + QString::fromUtf8(rawValue(type).data()));
    button->setCheckable(true);
    button->setFont(appkit::font(appkit::FontToken::caption));
    segments->addWidget(button, 1);
    separationGroup_->addButton(button);
    separationButtons_[type] = button;
    QObject::connect(button, &QAbstractButton::clicked, this, [this, type] { store_.setSeparationType(type); });
    // Drawn for its state as soon as it changes (a click, before the store answers), and at each
    // render (the store's choice, the palette's colours).
    const bool first = type == types.front();
    const bool last = type == types.back();
    QObject::connect(button, &QAbstractButton::toggled, this, [button, first, last] { styleSegment(*button, first, last); });
    button->setProperty("segmentFirst", first);
    button->setProperty("segmentLast", last);
  }
  column->addWidget(separationPicker_);

  mixerDivider_ = form::divider(section);
  column->addWidget(mixerDivider_);
  mixerHeading_ = sectionHeading(section);
  mixerHeading_->setObjectName(QStringLiteral("mixerHeading"));
  column->addWidget(mixerHeading_);
  rowsBox_ = new QWidget(section);
  rowsBox_->setObjectName(QStringLiteral("mixerRows"));
  rowsLayout_ = new QVBoxLayout(rowsBox_);
  rowsLayout_->setContentsMargins(0, 0, 0, 0);
  rowsLayout_->setSpacing(9);
  column->addWidget(rowsBox_);

  keyShiftDivider_ = form::divider(section);
  column->addWidget(keyShiftDivider_);
  keyShift_ = new LiveKeyShiftRow([this](std::int64_t semitones) { store_.setPitchShiftSemitones(semitones); }, section);
  column->addWidget(keyShift_);
  root.addWidget(section);
}

void LiveMenuView::render() {
  LiveMenuInputs inputs = store_.inputs();
  inputs.isDeveloperSectionVisible = developerFlag_.isVisible.get();
  model_ = makeLiveMenuModel(inputs, strings_);
  ++renders_;
  applyHeader(model_);
  applyNotice(model_);
  applyMixer(model_);
  developerDivider_->setVisible(model_.developer.has_value());
  developer_->setVisible(model_.developer.has_value());
  if (model_.developer) developer_->apply(*model_.developer);
  // The section's own layout first: the popover's is then measured with the section's new
  // height, and the popover shrinks as well as grows with its content.
  if (QLayout* l = developer_->layout()) l->activate();
  if (QLayout* l = layout()) l->activate();
  adjustSize();
}

void LiveMenuView::applyHeader(const LiveMenuModel& m) {
  const QColor status = appkit::color(m.statusColor);
  statusSymbol_->setSymbol(m.headerSymbol, status);
  static_cast<StatusDot*>(statusDot_)->setColor(status);
  title_->setText(qs(m.title));
  const QString line = qs(m.statusText);
  if (statusLine_->text() != line) {
    statusLine_->setText(line);
    // The new state fades in over 0.15 s; a popover that is not on screen just shows it.
    if (isVisible()) {
      auto* fade = new QPropertyAnimation(statusFade_, "opacity", statusLine_);
      fade->setDuration(150);
      fade->setStartValue(0.0);
      fade->setEndValue(1.0);
      fade->setEasingCurve(QEasingCurve::InOutQuad);
      fade->start(QAbstractAnimation::DeleteWhenStopped);
    }
  }
  {
    const QSignalBlocker blocker(liveSwitch_);
    liveSwitch_->setChecked(m.liveSwitchOn);
  }
  // Disabled while Live stops: the focus stays with the switch, so the next Space is the user's
  // next toggle and never reaches the control after it.
  appkit::setEnabledKeepingFocus(*liveSwitch_, m.liveSwitchEnabled);
  liveSwitch_->setAccessibleName(qs(m.liveSwitchLabel));
  liveSwitch_->setToolTip(qs(m.liveSwitchLabel));
}

void LiveMenuView::applyNotice(const LiveMenuModel& m) {
  notice_->setVisible(m.notice.has_value());
  if (!m.notice) return;
  noticeText_->setText(qs(m.notice->text));
  std::vector<LiveOperationalRecoveryAction> wanted;
  for (const auto& button : m.notice->buttons) wanted.push_back(button.first);
  std::vector<LiveOperationalRecoveryAction> have;
  for (const auto& button : recoveryButtons_) have.push_back(button.first);
  if (wanted != have) {
    for (auto& [action, button] : recoveryButtons_) delete button;
    recoveryButtons_.clear();
    for (const auto& [action, title] : m.notice->buttons) {
      auto* button = new QPushButton(notice_);
      button->setObjectName(QStringLiteral("recovery.") + QString::fromUtf8(caseName(action).data()));
      button->setFont(appkit::font(appkit::FontToken::caption));
      QObject::connect(button, &QAbstractButton::clicked, this, [this, a = action] { perform(a); });
      noticeButtons_->insertWidget(noticeButtons_->count() - 1, button);
      recoveryButtons_.emplace_back(action, button);
    }
  }
  for (std::size_t i = 0; i < recoveryButtons_.size(); ++i) recoveryButtons_[i].second->setText(qs(m.notice->buttons[i].second));
}

void LiveMenuView::applyMixer(const LiveMenuModel& m) {
  separationHeading_->setText(qs(m.separationHeading));
  for (const auto& [type, title] : m.separationOptions) {
    QAbstractButton* button = separationButtons_.at(type);
    button->setText(qs(title));
    {
      const QSignalBlocker blocker(button);
      button->setChecked(type == m.separationType);
    }
    styleSegment(*button, button->property("segmentFirst").toBool(), button->property("segmentLast").toBool());
    button->setEnabled(m.separationPickerEnabled);
    button->setToolTip(qs(m.separationPickerHelp));
  }
  separationPicker_->setToolTip(qs(m.separationPickerHelp));
  separationPicker_->setAccessibleName(qs(m.separationHeading));

  mixerDivider_->setVisible(m.showsMixerRows);
  mixerHeading_->setVisible(m.showsMixerRows);
  rowsBox_->setVisible(m.showsMixerRows);
  mixerHeading_->setText(qs(m.mixerHeading));
  rebuildRows(m.rows);
  for (std::size_t i = 0; i < m.rows.size(); ++i) rows_[i].second->apply(m.rows[i]);
  // One name column for all rows: the longest name in this language decides it.
  int nameWidth = 0;
  for (const auto& [control, row] : rows_) nameWidth = std::max(nameWidth, row->naturalNameWidth());
  for (const auto& [control, row] : rows_) row->setNameWidth(nameWidth);

  keyShiftDivider_->setVisible(m.keyShift.has_value());
  keyShift_->setVisible(m.keyShift.has_value());
  if (m.keyShift) keyShift_->apply(*m.keyShift);
}

// Rows are kept while the list of controls stays the same, so a slider being dragged survives
// every refresh its own moves cause.
void LiveMenuView::rebuildRows(const std::vector<LiveGainRowModel>& models) {
  std::vector<MixerControl> wanted;
  for (const auto& m : models) wanted.push_back(m.control);
  std::vector<MixerControl> have;
  for (const auto& row : rows_) have.push_back(row.first);
  if (wanted == have) return;
  for (auto& [control, row] : rows_) delete row;
  rows_.clear();
  for (const MixerControl control : wanted) {
    LiveGainRow* row = nullptr;
    if (control.isMaster()) {
      row = new LiveGainRow([this] { store_.toggleMasterMute(); }, [this](double v) { setMasterGain(v); }, rowsBox_);
    } else {
      const LiveStem stem = *control.stem();
      row = new LiveGainRow([this, stem] { store_.toggleMute(stem); },
                            [this, stem](double v) { store_.setGain(v, stem); }, rowsBox_);
    }
    rowsLayout_->addWidget(row);
    rows_.emplace_back(control, row);
  }
}

void LiveMenuView::setMasterGain(double gain) {
  LiveMixerState mixer = store_.inputs().mixerState;
  mixer.master.gain = static_cast<float>(gain);
  store_.setMixerState(mixer);
  store_.syncDesiredMixerState();
  store_.recordAnalyticsMixerState();
  store_.submit(false);
}

void LiveMenuView::perform(LiveOperationalRecoveryAction action) { performRecoveryAction(action, store_); }

void LiveMenuView::noteDeveloperVisibility() {
  const bool visible = developerFlag_.isVisible.get();
  if (lastDeveloperVisible_ && !visible) developerHidden_ = true;
  lastDeveloperVisible_ = visible;
}

void LiveMenuView::developerFlagRefreshed() {
  noteDeveloperVisibility();
  // Hiding the developer section always brings the key shift back to zero. The store is called
  // here, on the refresh, never from inside the flag owner's announcement.
  if (std::exchange(developerHidden_, false)) store_.setPitchShiftSemitones(0);
  render();
}

QAbstractButton* LiveMenuView::separationButton(LiveSeparationType type) const { return separationButtons_.at(type); }

QAbstractButton* LiveMenuView::recoveryButton(LiveOperationalRecoveryAction action) const {
  for (const auto& [a, button] : recoveryButtons_) {
    if (a == action) return button;
  }
  return nullptr;
}

LiveGainRow* LiveMenuView::row(MixerControl control) const {
  for (const auto& [c, row] : rows_) {
    if (c == control) return row;
  }
  return nullptr;
}

}  // namespace marlo
