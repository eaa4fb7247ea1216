/*
 * Lays out the settings page and keeps it in step with the store. The widgets are created once,
 * except the mixer checkboxes, which are remade when the list of controls changes. Each render
 * reads the store's state, adds the footer's version text, builds a model and copies it to the
 * widgets. User actions go to the store and come back as a new state through its observable, so
 * the page keeps no settings of its own. Checkbox signals are blocked while a render writes to
 * them, because otherwise a render would look like a user action.
 */
#include "Views/Settings/LiveSettingsView.h"

#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include "Views/Common/LiveFormWidgets.h"
#include "appkit/check_box.h"
#include "appkit/focus_ring.h"
#include "appkit/follow_palette.h"
#include "appkit/text_label.h"

namespace marlo {

using form::qs;
using appkit::ColorRole;
using appkit::FontToken;

// All four sections are built before the observation and the palette hook are set up, since
// render() writes to widgets of every section without checking for null.
LiveSettingsView::LiveSettingsView(LiveSettingsViewStore& store, LiveSettingsFooter footer,
                                   appkit::WorkspaceOpener& opener, LiveStrings strings, QWidget* parent)
    : QWidget(parent), store_(store), footer_(std::move(footer)), opener_(opener), strings_(std::move(strings)) {
  setObjectName(QStringLiteral("settings"));
  appkit::enableFocusRings();
  setFixedWidth(kLiveSettingsViewWidth);
  setAutoFillBackground(true);
  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(20, 20, 20, 20);
  root->setSpacing(18);
  buildMixerSection(*root);
  root->addWidget(form::divider(this));
  buildPerformanceSection(*root);
  root->addWidget(form::divider(this));
  buildAnalyticsSection(*root);
  root->addWidget(form::divider(this));
  buildFooter(*root);
  // Takes up surplus height at the bottom, so the sections keep their spacing when the window is
  // taller than the content.
  root->addStretch(1);

  // The token is kept as a member so that the observation lasts as long as the view it calls into.
  observation_ = store_.observable().observeRefresh([this] { render(); });
  // Rendered now and again when the desktop's palette changes (the links' colours and frames).
  appkit::followPalette(*this, "render", [this] { render(); });
}

LiveSettingsView::~LiveSettingsView() = default;

// A box layout's own hint measures wrapped captions at a width of its choosing; the height that
// counts is the one at the view's fixed width.
QSize LiveSettingsView::sizeHint() const {
  return QSize(kLiveSettingsViewWidth, heightForWidth(kLiveSettingsViewWidth));
}

void LiveSettingsView::buildMixerSection(QVBoxLayout& root) {
  auto* section = new QVBoxLayout;
  section->setSpacing(10);
  mixerHeading_ = form::label(this, "settingsMixerHeading", FontToken::headline);
  section->addWidget(mixerHeading_);
  // The checkboxes get a container of their own, so they can be deleted and remade without
  // disturbing their place between the heading and the next section.
  checkboxBox_ = new QWidget(this);
  checkboxLayout_ = new QVBoxLayout(checkboxBox_);
  checkboxLayout_->setContentsMargins(0, 0, 0, 0);
  checkboxLayout_->setSpacing(10);
  section->addWidget(checkboxBox_);
  root.addLayout(section);
}

void LiveSettingsView::buildPerformanceSection(QVBoxLayout& root) {
  auto* section = new QVBoxLayout;
  section->setSpacing(10);
  performanceHeading_ = form::label(this, "settingsPerformanceHeading", FontToken::headline);
  section->addWidget(performanceHeading_);

  auto* pickerRow = new QHBoxLayout;
  chunkTitle_ = new appkit::TextLabel(this);
  chunkTitle_->setObjectName(QStringLiteral("settingsChunkTitle"));
  chunkPicker_ = new QComboBox(this);
  chunkPicker_->setObjectName(QStringLiteral("settingsChunkPicker"));
  // Ties the title to the picker, so assistive technology can name the picker by it.
  chunkTitle_->setBuddy(chunkPicker_);
  pickerRow->addWidget(chunkTitle_);
  pickerRow->addWidget(chunkPicker_, 1);
  section->addLayout(pickerRow);
  // The activated signal comes from user choices only, not from setCurrentIndex() in a render. The
  // index is looked up in the model last rendered, so picker items and chunkOptions must stay in
  // the same order; an index outside the list is ignored.
  QObject::connect(chunkPicker_, &QComboBox::activated, this, [this](int index) {
    if (index >= 0 && index < static_cast<int>(model_.chunkOptions.size())) {
      store_.setChunkSelection(model_.chunkOptions[static_cast<std::size_t>(index)].selection);
    }
  });

  auto* nextStart = new QHBoxLayout;
  nextStartTitle_ = form::label(this, "settingsNextStartTitle", FontToken::caption, ColorRole::secondary);
  nextStartValue_ = form::label(this, "settingsNextStart", FontToken::caption);
  nextStartValue_->setFont(appkit::monospacedDigitFont(FontToken::caption));
  nextStart->addWidget(nextStartTitle_, 0, Qt::AlignBaseline);
  nextStart->addStretch(1);
  nextStart->addWidget(nextStartValue_, 0, Qt::AlignBaseline);
  section->addLayout(nextStart);

  explanation_ = form::wrappingCaption(this, "settingsFallbackExplanation");
  section->addWidget(explanation_);
  resetButton_ = new QPushButton(this);
  resetButton_->setObjectName(QStringLiteral("settingsResetButton"));
  QObject::connect(resetButton_, &QPushButton::clicked, this, [this] { store_.resetChunkLearning(); });
  section->addWidget(resetButton_, 0, Qt::AlignLeft);
  resetNote_ = form::wrappingCaption(this, "settingsResetNote");
  section->addWidget(resetNote_);
  root.addLayout(section);
}

void LiveSettingsView::buildAnalyticsSection(QVBoxLayout& root) {
  auto* section = new QVBoxLayout;
  section->setSpacing(8);
  analytics_ = new appkit::CheckBox(this);
  analytics_->setObjectName(QStringLiteral("settingsAnalyticsCheckbox"));
  // The toggled signal also fires when code changes the check mark, which is why render() blocks
  // it around setChecked().
  QObject::connect(analytics_, &QCheckBox::toggled, this, [this](bool on) { store_.setAnalyticsSharingEnabled(on); });
  section->addWidget(analytics_);
  analyticsPrompt_ = form::wrappingCaption(this, "settingsAnalyticsPrompt");
  section->addWidget(analyticsPrompt_);
  root.addLayout(section);
}

void LiveSettingsView::buildFooter(QVBoxLayout& root) {
  auto* section = new QVBoxLayout;
  section->setSpacing(5);
  version_ = form::label(this, "settingsVersion", FontToken::caption, ColorRole::secondary);
  section->addWidget(version_);
  auto* links = new QHBoxLayout;
  links->setSpacing(6);
  terms_ = form::label(this, "settingsTermsLink", FontToken::caption, ColorRole::secondary);
  dot_ = form::label(this, "settingsLinkDot", FontToken::caption, ColorRole::tertiary);
  dot_->setAccessibleName(QString());
  // The separator between the links is decoration, so it is kept out of the Tab order.
  dot_->setFocusPolicy(Qt::NoFocus);
  privacy_ = form::label(this, "settingsPrivacyLink", FontToken::caption, ColorRole::secondary);
  for (QLabel* link : {terms_, privacy_}) {
    // Both links share one handler, as the activated link passes its own URL. The completion
    // callback ignores the outcome, so a failed opening isn't reported on the page.
    QObject::connect(link, &QLabel::linkActivated, this,
                     [this](const QString& url) { opener_.open(url.toStdString(), {}, [](auto) {}); });
  }
  links->addWidget(terms_, 0, Qt::AlignVCenter);
  links->addWidget(dot_, 0, Qt::AlignVCenter);
  links->addWidget(privacy_, 0, Qt::AlignVCenter);
  links->addStretch(1);
  section->addLayout(links);
  root.addLayout(section);
}

// Returns null when the control has no checkbox at the moment. The pointer is good only until the
// checkboxes are next remade.
QCheckBox* LiveSettingsView::checkbox(MixerControl control) const {
  for (const auto& [c, box] : checkboxes_) {
    if (c == control) return box;
  }
  return nullptr;
}

std::vector<QCheckBox*> LiveSettingsView::checkboxes() const {
  std::vector<QCheckBox*> out;
  for (const auto& entry : checkboxes_) out.push_back(entry.second);
  return out;
}

// Existing checkboxes are kept when the model lists the same controls in the same order, so focus
// survives an ordinary render. A change of length, content or order remakes them all: going from
// vocals and drums to vocals and instrumental deletes both old boxes.
void LiveSettingsView::applyCheckboxes(const LiveSettingsViewModel& m) {
  bool sameControls = checkboxes_.size() == m.mixerControls.size();
  for (std::size_t i = 0; sameControls && i < checkboxes_.size(); ++i) {
    sameControls = checkboxes_[i].first == m.mixerControls[i].control;
  }
  if (!sameControls) {
    // Deleting a widget also takes it out of its layout and drops its connections, so only the
    // list of pointers is left to clear.
    for (auto& entry : checkboxes_) delete entry.second;
    checkboxes_.clear();
    for (const auto& c : m.mixerControls) {
      auto* box = new appkit::CheckBox(checkboxBox_);
      box->setObjectName(QStringLiteral("settingsCheckbox.") + QString::fromUtf8(c.control.id().data(),
                                                                                 static_cast<int>(c.control.id().size())));
      // Copied for the closure, which outlives the model element that c refers to: the next render
      // replaces the model.
      const MixerControl control = c.control;
      QObject::connect(box, &QCheckBox::toggled, this,
                       [this, control](bool on) { store_.setMixerControlVisible(on, control); });
      checkboxLayout_->addWidget(box);
      checkboxes_.emplace_back(control, box);
    }
    // Needed only after a rebuild, because reused checkboxes keep their place in the focus chain.
    applyTabOrder();
  }
  // By now the checkboxes and the model's controls match one to one, so a single index serves
  // both.
  for (std::size_t i = 0; i < checkboxes_.size(); ++i) {
    QCheckBox* box = checkboxes_[i].second;
    // Without the block, setChecked() would emit toggled and send the store's own value back to it
    // as a visibility change.
    const QSignalBlocker block(box);
    box->setText(qs(m.mixerControls[i].title));
    box->setChecked(m.mixerControls[i].checked);
  }
}

// The page from top to bottom: the checkboxes, made at each change of the separation type, then
// the controls made with the view; the first focus the window hands out is the first checkbox.
// Qt links a new widget in at the end of the window's chain, after the links, and the chain is a
// ring: the checkboxes must follow their box, which comes before the picker. setTabOrder takes no
// widget without focus as the first, so the box is a Tab stop for the moment it takes.
void LiveSettingsView::applyTabOrder() {
  // The policy is saved so that the temporary Tab stop can be undone at the end.
  const Qt::FocusPolicy policy = checkboxBox_->focusPolicy();
  checkboxBox_->setFocusPolicy(Qt::TabFocus);
  QWidget* previous = checkboxBox_;
  for (const auto& entry : checkboxes_) {
    QWidget::setTabOrder(previous, entry.second);
    previous = entry.second;
  }
  // Continues from the last checkbox. With vocals and drums the order is box, vocals, drums,
  // picker, reset button, analytics, terms, privacy; with no checkboxes, the picker directly
  // follows the box.
  for (QWidget* control : std::initializer_list<QWidget*>{chunkPicker_, resetButton_, analytics_, terms_, privacy_}) {
    QWidget::setTabOrder(previous, control);
    previous = control;
  }
  checkboxBox_->setFocusPolicy(policy);
}

// May run at any time after construction and repeats without side effects on the store. The model
// is replaced before the widgets are updated, and stays in model_ because the picker's handler
// needs it later.
void LiveSettingsView::render() {
  LiveSettingsViewState state = store_.state();
  // The version comes from the footer given at construction and overwrites whatever the store's
  // state carries.
  state.versionText = footer_.versionText;
  model_ = makeLiveSettingsViewModel(state, strings_);
  const auto& m = model_;
  ++renders_;

  mixerHeading_->setText(qs(m.mixerHeading));
  applyCheckboxes(m);

  performanceHeading_->setText(qs(m.performanceHeading));
  chunkTitle_->setText(qs(m.chunkModeTitle));
  {
    const QSignalBlocker block(chunkPicker_);
    // With an equal count the items are only relabelled in place. Otherwise the list is emptied
    // and refilled: for three options, count() is 0, 1 and 2 as the loop reaches each index, so
    // each one is appended.
    if (chunkPicker_->count() != static_cast<int>(m.chunkOptions.size())) chunkPicker_->clear();
    for (std::size_t i = 0; i < m.chunkOptions.size(); ++i) {
      const int index = static_cast<int>(i);
      if (index < chunkPicker_->count()) {
        chunkPicker_->setItemText(index, qs(m.chunkOptions[i].label));
      } else {
        chunkPicker_->addItem(qs(m.chunkOptions[i].label));
      }
    }
    // Comes after the loop because the index must refer to an item that already exists.
    chunkPicker_->setCurrentIndex(m.selectedChunkOption);
  }
  nextStartTitle_->setText(qs(m.nextStartTitle));
  nextStartValue_->setText(qs(m.nextStartValue));
  explanation_->setText(qs(m.fallbackExplanation));
  resetButton_->setText(qs(m.resetLearningTitle));
  resetButton_->setEnabled(m.resetLearningEnabled);
  resetNote_->setText(qs(m.resetActiveNote.value_or("")));
  // A hidden label takes no room in the layout, so a missing note leaves no gap.
  resetNote_->setVisible(m.resetActiveNote.has_value());

  {
    // The checkbox reports every toggle to the store, so an unblocked setChecked() here would
    // count as the user changing the sharing choice.
    const QSignalBlocker block(analytics_);
    analytics_->setText(qs(m.analyticsTitle));
    analytics_->setChecked(m.analyticsChecked);
  }
  analyticsPrompt_->setText(qs(m.analyticsPrompt));

  version_->setText(qs(m.versionLine.value_or("")));
  version_->setVisible(m.versionLine.has_value());
  form::setLink(*terms_, m.termsTitle, footer_.termsURL);
  dot_->setText(qs(m.linkSeparator));
  form::setLink(*privacy_, m.privacyTitle, footer_.privacyURL);
}

// Also runs when the window system shows the window again, for instance after it was minimised, so
// the summary is refreshed then too.
void LiveSettingsView::showEvent(QShowEvent* event) {
  // Before the first paint of this appearance: the next-start line shows what the next start
  // will use, not what it was when the window was last open.
  store_.refreshChunkPreferenceSummary();
  // Rendered directly because the observable's refresh is coalesced and could arrive after the
  // first paint.
  render();
  QWidget::showEvent(event);
}

}  // namespace marlo
