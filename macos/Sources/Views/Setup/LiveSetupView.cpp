/*
 * Builds the setup window's widgets once, in the constructor, and afterwards only rewrites their
 * contents. A click calls the coordinator and changes no label or row itself; the new state comes
 * back through the observation, whose callback runs render(). That takes a fresh snapshot with
 * liveSetupViewState(), turns it into a model and pushes it into the rows, labels and switch.
 * render() dereferences the child widgets unchecked, so the constructor has to create them before
 * its first call. The logo is chosen at construction and not looked at again.
 */
#include "Views/Setup/LiveSetupView.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include "Views/Common/LiveFormWidgets.h"
#include "Views/Setup/LiveSetupRequirementRow.h"
#include "appkit/focus_ring.h"
#include "appkit/switch_button.h"
#include "appkit/symbol_icons.h"
#include "appkit/text_label.h"
#include "appkit/ui_style.h"

namespace marlo {

using appkit::ColorRole;
using appkit::FontToken;
using form::qs;

namespace {

constexpr int kLogoSize = 72;
// Smaller than the logo's square, which leaves a margin of (72 - 58) / 2 = 7 on each side.
constexpr int kFallbackSymbolSize = 58;

// The fallback logo in two tones: the disc in red at 25 %, the waveform's bars in red.
class FallbackLogo final : public QWidget {
 public:
  explicit FallbackLogo(QWidget* parent) : QWidget(parent) {
    setFixedSize(kLogoSize, kLogoSize);
    setAttribute(Qt::WA_TranslucentBackground);
    appkit::setSymbolName(*this, kSetupLogoFallbackSymbol);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    const QColor red = appkit::color(ColorRole::red);
    const qreal dpr = devicePixelRatioF();
    // The symbol draws the disc with the bars cut out; the bars alone are what the full disc
    // keeps once the symbol is taken out of it.
    QPixmap bars(QSize(kFallbackSymbolSize, kFallbackSymbolSize) * dpr);
    // From here the painter works in logical units: at a ratio of 2 the pixmap is 116 pixels wide
    // but is still addressed as 0 to 58.
    bars.setDevicePixelRatio(dpr);
    // A new pixmap's contents are undefined, and the cut-out below needs an alpha channel to erase
    // into.
    bars.fill(Qt::transparent);
    {
      // The inner scope ends this painter before the pixmap is drawn onto the widget.
      QPainter p(&bars);
      p.setRenderHint(QPainter::Antialiasing);
      p.setPen(Qt::NoPen);
      p.setBrush(red);
      const double unit = kFallbackSymbolSize / appkit::kSymbolDesignSize;
      p.drawEllipse(QRectF(1 * unit, 1 * unit, 22 * unit, 22 * unit));
      // DestinationOut erases by the source's alpha, so the black passed below counts only for
      // being opaque; its colour never shows.
      p.setCompositionMode(QPainter::CompositionMode_DestinationOut);
      appkit::SymbolIcons::paint(p, QRectF(0, 0, kFallbackSymbolSize, kFallbackSymbolSize), kSetupLogoFallbackSymbol,
                                 Qt::black);
    }
    QPainter p(this);
    const QRectF box((width() - kFallbackSymbolSize) / 2.0, (height() - kFallbackSymbolSize) / 2.0, kFallbackSymbolSize,
                     kFallbackSymbolSize);
    appkit::SymbolIcons::paint(p, box, kSetupLogoFallbackSymbol, appkit::withOpacity(red, 0.25));
    p.drawPixmap(box.topLeft(), bars);
  }
};

// An empty path is never dereferenced, since the conditions short-circuit. Whichever widget comes
// back belongs to `parent`.
QWidget* makeLogo(const std::optional<std::filesystem::path>& path, QWidget* parent) {
  QPixmap image;
  if (path && image.load(QString::fromStdString(path->string())) && !image.isNull()) {
    auto* label = new appkit::TextLabel(parent);
    label->setFixedSize(kLogoSize, kLogoSize);
    label->setAlignment(Qt::AlignCenter);
    const qreal dpr = label->devicePixelRatioF();
    // Scaled in device pixels, then tagged with the ratio, so it stays sharp: at a ratio of 2 a
    // 200 by 100 image becomes 144 by 72 pixels, shown as 72 by 36 and centred by the label's
    // alignment.
    QPixmap scaled = image.scaled(QSize(kLogoSize, kLogoSize) * dpr, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    scaled.setDevicePixelRatio(dpr);
    label->setPixmap(scaled);
    return label;
  }
  return new FallbackLogo(parent);
}

}  // namespace

LiveSetupViewState liveSetupViewState(LiveSetupCoordinator& coordinator) {
  LiveSetupViewState s;
  s.systemAudioState = coordinator.systemAudioState();
  s.didFailToOpenMarloLive = coordinator.didFailToOpenMarloLive();
  s.canOpenMarloLive = coordinator.canOpenMarloLive();
  s.showsAnalyticsConsent = coordinator.showsAnalyticsConsent();
  // Every choice other than `allowed` reads as off, an unmade one included.
  s.sharingAllowed = coordinator.analytics().choice() == LiveAnalyticsSharingChoice::allowed;
  // Records only whether a callback is set; without one the denied row gets an empty label for its
  // settings button.
  s.canOpenSystemAudioSettings = static_cast<bool>(coordinator.actions().openSystemAudioSettings);
  return s;
}

LiveSetupView::LiveSetupView(LiveSetupCoordinator& coordinator, LiveStrings strings,
                             std::optional<std::filesystem::path> logoPath, QWidget* parent)
    : QWidget(parent), coordinator_(coordinator), strings_(std::move(strings)) {
  setObjectName(QStringLiteral("setup"));
  appkit::enableFocusRings();
  setFixedWidth(kLiveSetupViewWidth);
  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(28, 28, 28, 28);
  root->setSpacing(22);
  // Centred in a window taller than the content: the stretch above matches the one below.
  root->addStretch(1);

  auto* header = new QVBoxLayout;
  header->setSpacing(10);
  logo_ = makeLogo(logoPath, this);
  logo_->setObjectName(QStringLiteral("logo"));
  header->addWidget(logo_, 0, Qt::AlignHCenter);
  title_ = form::label(this, "title", FontToken::title);
  title_->setFont(appkit::font(FontToken::title, QFont::Bold));
  title_->setAlignment(Qt::AlignHCenter);
  header->addWidget(title_);
  subtitle_ = form::label(this, "subtitle", FontToken::subheadline, ColorRole::secondary);
  // A default QFont is the application's font, which replaces the one that came with the label's
  // token; the colour role stays.
  subtitle_->setFont(QFont());
  subtitle_->setWordWrap(true);
  subtitle_->setAlignment(Qt::AlignHCenter);
  header->addWidget(subtitle_);
  root->addLayout(header);

  auto* rows = new QVBoxLayout;
  rows->setSpacing(12);
  systemAudio_ = new LiveSetupRequirementRow("systemAudioRow", this);
  systemAudio_->setPrimaryAction([this] { coordinator_.enableSystemAudio(); });
  systemAudio_->setSecondaryAction([this] {
    // Asked again at the click: refreshes are coalesced, so the button can still be on screen
    // after the state has moved on from `denied`.
    if (coordinator_.systemAudioState() == LiveSetupSystemAudioState::denied &&
        coordinator_.actions().openSystemAudioSettings) {
      coordinator_.actions().openSystemAudioSettings();
    }
  });
  ready_ = new LiveSetupRequirementRow("readyRow", this);
  ready_->setPrimaryAction([this] { coordinator_.openMarloLive(); });
  rows->addWidget(systemAudio_);
  rows->addWidget(ready_);
  root->addLayout(rows);

  privacy_ = new LiveSetupPanel(this);
  privacy_->setObjectName(QStringLiteral("privacy"));
  auto* privacy = new QVBoxLayout(privacy_);
  privacy->setContentsMargins(14, 14, 14, 14);
  privacy->setSpacing(8);
  privacyTitle_ = form::label(privacy_, "privacyTitle", FontToken::headline);
  privacy->addWidget(privacyTitle_);
  auto* toggle = new QHBoxLayout;
  privacySwitchTitle_ = new appkit::TextLabel(privacy_);
  privacySwitchTitle_->setObjectName(QStringLiteral("privacySwitchTitle"));
  privacySwitch_ = new appkit::SwitchButton(privacy_);
  privacySwitch_->setObjectName(QStringLiteral("privacySwitch"));
  // `toggled` also fires when code changes the switch, not only on a click, which is why render()
  // blocks signals around setChecked().
  QObject::connect(privacySwitch_, &QAbstractButton::toggled, this, [this](bool on) { coordinator_.setAnalyticsSharing(on); });
  // The title takes the spare width, which pushes the switch to the right edge.
  toggle->addWidget(privacySwitchTitle_, 1);
  toggle->addWidget(privacySwitch_, 0, Qt::AlignVCenter);
  privacy->addLayout(toggle);
  privacyDescription_ = form::wrappingCaption(privacy_, "privacyDescription");
  LiveSetupPanel::setTextRole(*privacyDescription_, ColorRole::secondary);
  privacy->addWidget(privacyDescription_);
  root->addWidget(privacy_);
  root->addStretch(1);

  // The token is the last member declared and so the first destroyed, before the model and strings
  // that render() uses.
  observation_ = coordinator_.observable().observeRefresh([this] { render(); });
  render();
}

LiveSetupView::~LiveSetupView() = default;

// Defined here because the header only forward-declares LiveSetupPanel, and converting to QWidget*
// needs the complete type.
QWidget* LiveSetupView::privacySection() const { return privacy_; }

// Both rows are applied before the focus is handed on, because the ready row's button may exist
// only once its new accessory is built.
void LiveSetupView::render() {
  model_ = makeLiveSetupViewModel(liveSetupViewState(coordinator_), strings_);
  ++renders_;
  title_->setText(qs(model_.title));
  subtitle_->setText(qs(model_.subtitle));
  systemAudio_->apply(model_.systemAudio);
  ready_->apply(model_.ready);
  // Access given from the keyboard: the check mark takes the button's place, and the next step's
  // button ("Open Marlo Live") takes the focus the window held meanwhile, so the next Space goes
  // on.
  if (systemAudio_->takeFocusToHandOn() && ready_->primaryButton() != nullptr && window()->focusWidget() == window()) {
    ready_->primaryButton()->setFocus(Qt::OtherFocusReason);
  }
  privacy_->setVisible(model_.privacy.visible);
  privacyTitle_->setText(qs(model_.privacy.title));
  privacySwitchTitle_->setText(qs(model_.privacy.switchTitle));
  privacySwitch_->setAccessibleName(qs(model_.privacy.switchTitle));
  {
    // Without the blocker, drawing a stored choice would call setAnalyticsSharing() as if the user
    // had just made it.
    const QSignalBlocker block(privacySwitch_);
    privacySwitch_->setChecked(model_.privacy.switchOn);
  }
  privacyDescription_->setText(qs(model_.privacy.description));
}

}  // namespace marlo
