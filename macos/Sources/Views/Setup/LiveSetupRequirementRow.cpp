#include "Views/Setup/LiveSetupRequirementRow.h"

#include <QApplication>

#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include <string>
#include <string_view>
#include <utility>

#include "Views/Common/LiveFormWidgets.h"
#include "appkit/focus_ring.h"
#include "appkit/follow_palette.h"
#include "appkit/status_item_icon.h"
#include "appkit/symbol_icons.h"
#include "appkit/ui_style.h"

namespace marlo {

using appkit::ColorRole;
using appkit::FontToken;
using form::qs;

namespace {

constexpr int kIconWidth = 32;
constexpr int kAccessoryTextWidth = 230;
constexpr int kIconSize = 25;
constexpr int kMinimumRowHeight = 92;

ColorRole role(LiveSetupTint tint) {
  switch (tint) {
    case LiveSetupTint::secondary: return ColorRole::secondary;
    case LiveSetupTint::tertiary: return ColorRole::tertiary;
    case LiveSetupTint::green: return ColorRole::green;
    case LiveSetupTint::red: return ColorRole::red;
  }
  return ColorRole::secondary;
}

// The status item's glyph (the same drawing as the tray icon) at 25 by 25, in one colour role
// (taken from the palette at each paint, so it follows a palette change).
class GlyphView final : public QWidget {
 public:
  explicit GlyphView(ColorRole role, QWidget* parent) : QWidget(parent), role_(role) {
    setObjectName(QStringLiteral("statusItemGlyph"));
    setFixedSize(kIconWidth, kIconSize);
    setAttribute(Qt::WA_TranslucentBackground);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    const qreal dpr = devicePixelRatioF();
    QPixmap glyph = appkit::LiveStatusItemIcon::makeImage().pixmap(QSize(kIconSize, kIconSize), dpr);
    {
      QPainter tint(&glyph);
      tint.setCompositionMode(QPainter::CompositionMode_SourceIn);
      tint.fillRect(glyph.rect(), appkit::color(role_));
    }
    QPainter p(this);
    p.drawPixmap(QPointF((width() - kIconSize) / 2.0, (height() - kIconSize) / 2.0), glyph);
  }

 private:
  ColorRole role_;
};

// A symbol in a colour role, recoloured when the desktop's palette changes.
void setSymbolInRole(appkit::SymbolView& view, std::string_view name, ColorRole role) {
  appkit::followPalette(view, "symbolRole", [&view, name = std::string(name), role] {
    view.setSymbol(name, appkit::color(role));
  });
}

// A prominent bordered button: the accent colour behind the highlighted-text colour.
QPushButton* prominentButton(QWidget* parent, const char* objectName) {
  auto* b = new QPushButton(parent);
  b->setObjectName(QLatin1String(objectName));
  b->setProperty("prominent", true);
  b->setDefault(true);
  appkit::markDrawsOwnFocus(*b);  // the border of its style sheet
  // The accent behind the highlighted-text colour, darkened where needed so the title reads at
  // 4.5:1 (a desktop's highlight is often too light for white text); picked again when the
  // desktop's palette changes.
  appkit::followPalette(*b, "prominent", [b] {
    const QPalette palette = QApplication::palette();
    const QColor text = palette.color(QPalette::Active, QPalette::HighlightedText);
    const QColor fill = appkit::fillBehindText(palette.color(QPalette::Active, QPalette::Highlight), text);
    const QColor pressed = appkit::fillBehindText(palette.color(QPalette::Active, QPalette::Dark), text);
    const QString sheet =
        QStringLiteral("QPushButton { background-color: %1; color: %2;"
                       " border: none; border-radius: 6px; padding: 5px 14px; }"
                       "QPushButton:pressed { background-color: %3; }"
                       "QPushButton:focus { border: 2px solid %4; padding: 3px 12px; }")
            .arg(fill.name(), text.name(), pressed.name(), palette.color(QPalette::Active, QPalette::WindowText).name());
    if (b->styleSheet() != sheet) b->setStyleSheet(sheet);
  });
  b->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  return b;
}

QPushButton* plainButton(QWidget* parent, const char* objectName) {
  auto* b = new QPushButton(parent);
  b->setObjectName(QLatin1String(objectName));
  b->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  return b;
}

}  // namespace

LiveSetupPanel::LiveSetupPanel(QWidget* parent) : QWidget(parent) {}

QColor LiveSetupPanel::fill(const QPalette& palette) {
  return appkit::withOpacity(appkit::color(ColorRole::quaternary, palette), 0.35);
}

void LiveSetupPanel::setTextRole(QWidget& text, ColorRole role) {
  // The roles come from the application's colours, not from the label's own (which may hold a
  // role's colour already); the same key as form::setRole, so the panel's role replaces it.
  appkit::followPalette(text, "textRole", [&text, role] {
    const QPalette application = QApplication::palette();
    const QColor color = appkit::textColor(role, application, fill(application));
    QPalette p = text.palette();
    p.setColor(QPalette::WindowText, color);
    p.setColor(QPalette::Text, color);
    text.setPalette(p);
  });
}

void LiveSetupPanel::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(fill(palette()));
  p.drawRoundedRect(QRectF(rect()), 12, 12);
}

LiveSetupRequirementRow::LiveSetupRequirementRow(const char* objectName, QWidget* parent) : LiveSetupPanel(parent) {
  setObjectName(QLatin1String(objectName));
  setMinimumHeight(kMinimumRowHeight);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Minimum);
  fade_ = new QGraphicsOpacityEffect(this);
  fade_->setOpacity(1.0);
  setGraphicsEffect(fade_);

  row_ = new QHBoxLayout(this);
  row_->setContentsMargins(14, 14, 14, 14);
  row_->setSpacing(14);
  iconBox_ = new QWidget(this);
  iconBox_->setFixedWidth(kIconWidth);
  auto* iconLayout = new QVBoxLayout(iconBox_);
  iconLayout->setContentsMargins(0, 0, 0, 0);
  row_->addWidget(iconBox_, 0, Qt::AlignVCenter);

  auto* texts = new QVBoxLayout;
  texts->setSpacing(4);
  title_ = form::label(this, "rowTitle", FontToken::headline);
  description_ = form::wrappingCaption(this, "rowDescription");
  setTextRole(*description_, ColorRole::secondary);
  texts->addWidget(title_);
  texts->addWidget(description_);
  row_->addLayout(texts, 1);
  row_->addSpacing(12);
}

double LiveSetupRequirementRow::opacity() const { return fade_->opacity(); }

bool LiveSetupRequirementRow::takeFocusToHandOn() { return std::exchange(focusToHandOn_, false); }

void LiveSetupRequirementRow::applyIcon(const LiveSetupIconModel& icon) {
  if (built_ && icon == model_.icon) return;
  delete icon_;
  if (icon.isStatusItemGlyph) {
    icon_ = new GlyphView(role(icon.tint), iconBox_);
  } else {
    auto* symbol = new appkit::SymbolView(kIconSize, iconBox_);
    symbol->setObjectName(QStringLiteral("rowSymbol"));
    symbol->setFixedSize(kIconWidth, kIconSize);
    setSymbolInRole(*symbol, icon.symbolName, role(icon.tint));
    icon_ = symbol;
  }
  iconBox_->layout()->addWidget(icon_);
}

void LiveSetupRequirementRow::buildAccessory(const LiveSetupAccessoryModel& a) {
  // A button pressed from the keyboard goes away with its step: the window holds the focus, so
  // no other control takes it (the next Space would press that one).
  QWidget* focused = window()->focusWidget();
  if (accessory_ != nullptr && focused != nullptr && accessory_->isAncestorOf(focused)) {
    window()->setFocus(Qt::OtherFocusReason);
    accessoryHadFocus_ = true;
  }
  delete accessory_;
  primaryButton_ = nullptr;
  secondaryButton_ = nullptr;
  accessoryText_ = nullptr;
  accessory_ = new QWidget(this);
  accessory_->setObjectName(QStringLiteral("accessory"));
  const auto connect = [this](QAbstractButton* b, bool primary) {
    QObject::connect(b, &QAbstractButton::clicked, this, [this, primary] {
      const auto& action = primary ? primary_ : secondary_;
      if (action) action();
    });
  };
  // A red caption above buttons, trailing (the denied and failed blocks).
  const auto block = [&](QVBoxLayout& column) {
    column.setSpacing(6);
    accessoryText_ = form::label(accessory_, "accessoryText", FontToken::caption);
    setTextRole(*accessoryText_, ColorRole::red);
    accessoryText_->setWordWrap(true);
    accessoryText_->setAlignment(Qt::AlignRight);
    // A fixed measure: the row's layout then wraps and sizes the caption at the width it is
    // drawn at (an aligned item would otherwise get a guessed width and cut the last lines).
    accessoryText_->setFixedWidth(kAccessoryTextWidth);
    column.addWidget(accessoryText_, 0, Qt::AlignRight);
  };
  switch (a.kind) {
    case LiveSetupAccessoryKind::enableButton:
    case LiveSetupAccessoryKind::openButton: {
      auto* layout = new QHBoxLayout(accessory_);
      layout->setContentsMargins(0, 0, 0, 0);
      primaryButton_ = prominentButton(accessory_, "primaryButton");
      connect(primaryButton_, true);
      layout->addWidget(primaryButton_);
      break;
    }
    case LiveSetupAccessoryKind::working: {
      auto* layout = new QHBoxLayout(accessory_);
      layout->setContentsMargins(0, 0, 0, 0);
      layout->setSpacing(7);
      auto* progress = new QProgressBar(accessory_);
      progress->setObjectName(QStringLiteral("progress"));
      progress->setRange(0, 0);  // indeterminate
      progress->setTextVisible(false);
      progress->setFixedSize(40, 6);
      layout->addWidget(progress, 0, Qt::AlignVCenter);
      accessoryText_ = form::label(accessory_, "accessoryText", FontToken::subheadline);
      layout->addWidget(accessoryText_, 0, Qt::AlignVCenter);
      break;
    }
    case LiveSetupAccessoryKind::completedLabel: {
      auto* layout = new QHBoxLayout(accessory_);
      layout->setContentsMargins(0, 0, 0, 0);
      layout->setSpacing(5);
      auto* check = new appkit::SymbolView(14, accessory_);
      check->setObjectName(QStringLiteral("accessorySymbol"));
      check->setFixedSize(16, 16);
      setSymbolInRole(*check, kSetupCompletedSymbol, ColorRole::green);
      layout->addWidget(check, 0, Qt::AlignVCenter);
      accessoryText_ = form::label(accessory_, "accessoryText", FontToken::subheadline);
      setTextRole(*accessoryText_, ColorRole::green);
      accessoryText_->setFont(appkit::font(FontToken::subheadline, QFont::DemiBold));
      layout->addWidget(accessoryText_, 0, Qt::AlignVCenter);
      break;
    }
    case LiveSetupAccessoryKind::denied: {
      auto* column = new QVBoxLayout(accessory_);
      column->setContentsMargins(0, 0, 0, 0);
      block(*column);
      auto* buttons = new QHBoxLayout;
      secondaryButton_ = plainButton(accessory_, "secondaryButton");
      primaryButton_ = prominentButton(accessory_, "primaryButton");
      connect(secondaryButton_, false);
      connect(primaryButton_, true);
      buttons->addWidget(secondaryButton_, 0, Qt::AlignVCenter);
      buttons->addWidget(primaryButton_, 0, Qt::AlignVCenter);
      column->addLayout(buttons);
      column->setAlignment(buttons, Qt::AlignRight);
      break;
    }
    case LiveSetupAccessoryKind::failed: {
      auto* column = new QVBoxLayout(accessory_);
      column->setContentsMargins(0, 0, 0, 0);
      block(*column);
      primaryButton_ = prominentButton(accessory_, "primaryButton");
      connect(primaryButton_, true);
      column->addWidget(primaryButton_, 0, Qt::AlignRight);
      break;
    }
    case LiveSetupAccessoryKind::nextLabel: {
      auto* layout = new QHBoxLayout(accessory_);
      layout->setContentsMargins(0, 0, 0, 0);
      accessoryText_ = form::label(accessory_, "accessoryText", FontToken::caption);
      setTextRole(*accessoryText_, ColorRole::tertiary);
      accessoryText_->setFont(appkit::font(FontToken::caption, QFont::DemiBold));
      layout->addWidget(accessoryText_);
      break;
    }
  }
  row_->addWidget(accessory_, 0, Qt::AlignVCenter | Qt::AlignRight);
  if (accessoryHadFocus_ && a.kind != LiveSetupAccessoryKind::working) {
    accessoryHadFocus_ = false;
    if (primaryButton_ != nullptr && window()->focusWidget() == window()) {
      primaryButton_->setFocus(Qt::OtherFocusReason);
    } else if (primaryButton_ == nullptr) {
      focusToHandOn_ = true;  // the step is done: the next step's button takes it (the view)
    }
  }
}

void LiveSetupRequirementRow::apply(const LiveSetupRowModel& m) {
  applyIcon(m.icon);
  if (!built_ || m.accessory.kind != model_.accessory.kind) buildAccessory(m.accessory);
  built_ = true;
  model_ = m;

  title_->setText(qs(m.title));
  description_->setText(qs(m.description));
  if (accessoryText_) {
    accessoryText_->setText(qs(m.accessory.text));
    // A wrapped caption is as high as its lines at its fixed width, whatever width the row
    // offers it while measuring.
    if (accessoryText_->wordWrap()) accessoryText_->setMinimumHeight(accessoryText_->heightForWidth(kAccessoryTextWidth));
  }
  if (primaryButton_) primaryButton_->setText(qs(m.accessory.primaryButton));
  if (secondaryButton_) {
    secondaryButton_->setText(qs(m.accessory.secondaryButton));
    secondaryButton_->setVisible(!m.accessory.secondaryButton.empty());  // nothing it could open
  }
  fade_->setOpacity(m.opacity);

  setAccessibleName(qs(m.title));
  setAccessibleDescription(qs(m.accessibilityValue));
  setProperty("accessibilityValue", qs(m.accessibilityValue));
}

}  // namespace marlo
