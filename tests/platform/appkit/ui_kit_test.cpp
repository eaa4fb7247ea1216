// The widget kit on the offscreen platform: the gain slider's mapping and its two directions,
// the switch, the stepper's ends, the plain button, and the symbols.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QVBoxLayout>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QLabel>
#include <QImage>
#include <QTest>
#include <QToolButton>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "appkit/gain_slider.h"
#include "appkit/legibility.h"
#include "appkit/link_label.h"
#include "appkit/plain_button.h"
#include "appkit/rounded_panel.h"
#include "appkit/stepper.h"
#include "appkit/switch_button.h"
#include "appkit/symbol_icons.h"
#include "appkit/text_fit.h"
#include "appkit/text_label.h"
#include "appkit/ui_style.h"

using ::testing::ElementsAre;

namespace appkit {
namespace {

class UiKitTest : public ::testing::Test {
 protected:
  int argc_ = 1;
  char name_[5] = "test";
  char* argv_[2] = {name_, nullptr};
  QApplication app_{argc_, argv_};
};

TEST(GainSliderMapping, StepsAndBack) {
  struct Case {
    double gain;
    int value;
  };
  const std::vector<Case> cases = {{0.0, 0},    {1.0, 1000}, {0.5, 500},  {0.0004, 0}, {0.0005, 1},
                                   {0.9996, 1000}, {-0.2, 0}, {1.7, 1000}, {std::nan(""), 0},
                                   {std::numeric_limits<double>::infinity(), 1000}};
  for (const Case& c : cases) EXPECT_EQ(gainToSliderValue(c.gain), c.value) << c.gain;
  EXPECT_DOUBLE_EQ(sliderValueToGain(0), 0.0);
  EXPECT_DOUBLE_EQ(sliderValueToGain(250), 0.25);
  EXPECT_DOUBLE_EQ(sliderValueToGain(1000), 1.0);
}

TEST_F(UiKitTest, GainSliderReportsOnlyTheUsersMovesAndIgnoresTheModelDuringADrag) {
  GainSlider slider;
  slider.resize(200, 24);
  std::vector<double> reported;
  slider.setGainHandler([&](double g) { reported.push_back(g); });

  slider.setGain(0.25);
  EXPECT_EQ(slider.value(), 250);
  EXPECT_TRUE(reported.empty()) << "the model's value is not reported back";

  slider.setFocus();
  QTest::keyClick(&slider, Qt::Key_Right);  // one single step: 10
  EXPECT_THAT(reported, ElementsAre(0.26));

  slider.setSliderDown(true);  // the user holds the knob
  slider.setGain(0.9);
  EXPECT_EQ(slider.value(), 260) << "a refresh during a drag leaves the slider alone";
  slider.setSliderDown(false);
  slider.setGain(0.9);
  EXPECT_EQ(slider.value(), 900);
  EXPECT_EQ(reported.size(), 1u);

  slider.setContentOpacity(0.65);
  EXPECT_DOUBLE_EQ(slider.contentOpacity(), 0.65);
  EXPECT_TRUE(slider.isEnabled());
}

TEST_F(UiKitTest, SwitchTogglesOnClickAndShowsModelValuesSilently) {
  SwitchButton sw;
  sw.resize(sw.sizeHint());
  std::vector<bool> toggles;
  QObject::connect(&sw, &QAbstractButton::toggled, [&](bool on) { toggles.push_back(on); });
  {
    const QSignalBlocker blocker(&sw);
    sw.setChecked(true);
  }
  EXPECT_TRUE(toggles.empty());
  QTest::mouseClick(&sw, Qt::LeftButton);
  EXPECT_THAT(toggles, ElementsAre(false));
  sw.setEnabled(false);
  QTest::mouseClick(&sw, Qt::LeftButton);
  EXPECT_THAT(toggles, ElementsAre(false));
}

TEST_F(UiKitTest, StepperStopsAtItsEnds) {
  Stepper stepper(-6, 6);
  std::vector<int> reported;
  stepper.setValueHandler([&](int v) { reported.push_back(v); });
  stepper.setValue(5);
  EXPECT_TRUE(reported.empty());
  QTest::mouseClick(stepper.incrementButton(), Qt::LeftButton);
  EXPECT_FALSE(stepper.incrementButton()->isEnabled());
  stepper.stepUp();
  stepper.setValue(-9);
  EXPECT_EQ(stepper.value(), -6);
  EXPECT_FALSE(stepper.decrementButton()->isEnabled());
  stepper.stepDown();
  QTest::mouseClick(stepper.incrementButton(), Qt::LeftButton);
  EXPECT_THAT(reported, ElementsAre(6, -5));
}

TEST_F(UiKitTest, PlainButtonCarriesItsSymbolNameAndClicksAnywhere) {
  PlainButton button;
  button.setText(QStringLiteral("Vocals"));
  button.setSymbol("music.microphone", color(ColorRole::secondary), 14, 16);
  button.setTextFrame(50, Qt::AlignLeft);
  button.resize(button.sizeHint());
  EXPECT_EQ(button.sizeHint().width(), 16 + 8 + 50);
  EXPECT_EQ(symbolName(button), "music.microphone");
  int clicks = 0;
  QObject::connect(&button, &QAbstractButton::clicked, [&] { ++clicks; });
  QTest::mouseClick(&button, Qt::LeftButton, {}, QPoint(4, button.height() / 2));
  QTest::mouseClick(&button, Qt::LeftButton, {}, QPoint(60, button.height() / 2));
  EXPECT_EQ(clicks, 2);
}

bool isBlank(const QImage& image) {
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      if (qAlpha(image.pixel(x, y)) != 0) return false;
    }
  }
  return true;
}

TEST_F(UiKitTest, EveryTableSymbolDrawsSomethingOtherThanThePlaceholder) {
  const QImage placeholder = SymbolIcons::placeholder(Qt::black, 32).toImage();
  ASSERT_FALSE(isBlank(placeholder));
  std::vector<QImage> seen;
  for (const std::string& name : SymbolIcons::names()) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(SymbolIcons::contains(name));
    const QImage image = SymbolIcons::pixmap(name, Qt::black, 32).toImage();
    EXPECT_FALSE(isBlank(image));
    EXPECT_NE(image, placeholder);
    for (const QImage& other : seen) EXPECT_NE(image, other) << "two names draw the same picture";
    seen.push_back(image);
  }
  EXPECT_FALSE(SymbolIcons::contains("no.such.symbol"));
}

TEST_F(UiKitTest, AnUnknownNameDrawsThePlaceholderAndAssertsInDebugBuilds) {
  EXPECT_DEBUG_DEATH(
      {
        const QImage image = SymbolIcons::pixmap("no.such.symbol", Qt::black, 32).toImage();
        EXPECT_EQ(image, SymbolIcons::placeholder(Qt::black, 32).toImage());
      },
      "unknown symbol");
  SymbolView view(16);
  view.setSymbol("music.note", Qt::black);
  EXPECT_EQ(symbolName(view), "music.note");
}

TEST_F(UiKitTest, ColourRolesFollowThePalette) {
  QPalette palette;
  palette.setColor(QPalette::WindowText, QColor(10, 20, 30));
  palette.setColor(QPalette::Highlight, QColor(1, 2, 250));
  EXPECT_EQ(color(ColorRole::primary, palette), QColor(10, 20, 30));
  EXPECT_EQ(color(ColorRole::accent, palette), QColor(1, 2, 250));
  const QColor secondary = color(ColorRole::secondary, palette);
  const QColor tertiary = color(ColorRole::tertiary, palette);
  EXPECT_EQ(secondary.rgb(), QColor(10, 20, 30).rgb());
  EXPECT_GT(secondary.alphaF(), tertiary.alphaF());
  EXPECT_GT(tertiary.alphaF(), color(ColorRole::quaternary, palette).alphaF());
  EXPECT_NEAR(withOpacity(secondary, 0.45).alphaF(), secondary.alphaF() * 0.45, 0.01);
  // On a desktop whose body text is well above its smallest readable size the styles step down;
  // none goes below that size.
  const QFont desktop = QApplication::font();
  QFont large = desktop;
  large.setPointSizeF(std::max<qreal>(14, QFontDatabase::systemFont(QFontDatabase::SmallestReadableFont).pointSizeF() + 3));
  QApplication::setFont(large);
  EXPECT_GT(font(FontToken::headline).pointSizeF(), font(FontToken::caption2).pointSizeF());
  EXPECT_GE(font(FontToken::caption2).pointSizeF(),
            QFontDatabase::systemFont(QFontDatabase::SmallestReadableFont).pointSizeF());
  QApplication::setFont(desktop);
  EXPECT_EQ(font(FontToken::headline).weight(), QFont::DemiBold);
}

// Values that change in place (percentages, timings, dates) keep their width whichever digits
// they show, with whatever fonts the desktop has: fontconfig's monospace may be a face it does
// not mark as fixed pitch (Noto Sans Mono) or no monospaced face at all. Measured as the labels
// draw them, runs of one digit, at every style (the views use the caption).
TEST_F(UiKitTest, DigitFontGivesEveryDigitTheSameWidth) {
  for (const FontToken token : {FontToken::caption, FontToken::caption2, FontToken::subheadline,
                                FontToken::headline, FontToken::title}) {
    const QFont digits = monospacedDigitFont(token);
    SCOPED_TRACE(QFontInfo(digits).family().toStdString());
    EXPECT_EQ(digits.pointSizeF(), font(token).pointSizeF());
    const QFontMetricsF metrics(digits);
    const qreal zeros = metrics.horizontalAdvance(QStringLiteral("000000"));
    EXPECT_GT(zeros, 0);
    for (const QChar digit : QStringLiteral("123456789")) {
      EXPECT_NEAR(metrics.horizontalAdvance(QString(6, digit)), zeros, 0.01) << static_cast<int>(token) << " " << digit.toLatin1();
    }
  }
}

// Text colours reach 4.5:1 on light and dark windows alike; the primary colour stays as it is.
TEST_F(UiKitTest, TextColoursReadOnTheirWindow) {
  const struct {
    QColor window;
    QColor text;
  } palettes[] = {{QColor(0xef, 0xef, 0xef), Qt::black}, {Qt::white, QColor(0x20, 0x20, 0x20)},
                  {QColor(0x20, 0x20, 0x20), QColor(0xee, 0xee, 0xee)}, {QColor(0x35, 0x35, 0x35), Qt::white}};
  for (const auto& p : palettes) {
    QPalette palette;
    palette.setColor(QPalette::Window, p.window);
    palette.setColor(QPalette::WindowText, p.text);
    SCOPED_TRACE(p.window.name().toStdString());
    EXPECT_EQ(textColor(ColorRole::primary, palette), p.text);
    for (const ColorRole role : {ColorRole::secondary, ColorRole::tertiary, ColorRole::red, ColorRole::green,
                                 ColorRole::yellow, ColorRole::accent}) {
      EXPECT_GE(contrastRatio(textColor(role, palette), p.window), kMinimumTextContrast) << static_cast<int>(role);
      // On a card: a translucent fill over the window, which is what the text must read against.
      const QColor card = withOpacity(color(ColorRole::quaternary, palette), 0.35);
      const double alpha = card.alphaF();
      const QColor behind = QColor::fromRgbF(card.redF() * alpha + p.window.redF() * (1 - alpha),
                                             card.greenF() * alpha + p.window.greenF() * (1 - alpha),
                                             card.blueF() * alpha + p.window.blueF() * (1 - alpha));
      EXPECT_GE(contrastRatio(textColor(role, palette, card), behind), kMinimumTextContrast) << static_cast<int>(role);
    }
  }
  EXPECT_NEAR(contrastRatio(Qt::black, Qt::white), 21.0, 1e-9);
  EXPECT_NEAR(contrastRatio(QColor(0, 0, 0, 0), Qt::white), 1.0, 1e-9);
}

// At exactly its size hint a plain label cuts the accent of a capital; the text label does not.
// The gallery's legibility checks on small windows: a pale text and a control that shows no
// keyboard focus are named; readable texts and the kit's own controls pass.
TEST_F(UiKitTest, LegibilityChecksNameLowContrastAndControlsWithoutAFocusMarker) {
  class Unmarked final : public QWidget {  // takes Tab, draws the same focused or not
   public:
    Unmarked() {
      setObjectName(QStringLiteral("unmarked"));
      setFocusPolicy(Qt::TabFocus);
      setFixedSize(40, 20);
    }
  };
  QWidget window;
  QPalette palette = window.palette();
  palette.setColor(QPalette::Window, Qt::white);
  palette.setColor(QPalette::WindowText, Qt::black);
  window.setPalette(palette);
  window.setAutoFillBackground(true);
  auto* layout = new QVBoxLayout(&window);
  auto* readable = new QLabel(QStringLiteral("Readable"), &window);
  auto* pale = new QLabel(QStringLiteral("Pale"), &window);
  pale->setObjectName(QStringLiteral("pale"));
  QPalette paleColours = pale->palette();
  paleColours.setColor(QPalette::WindowText, QColor(0x99, 0x99, 0x99));  // 2.85:1 on white
  pale->setPalette(paleColours);
  auto* secondary = new QLabel(QStringLiteral("Secondary"), &window);
  QPalette secondaryColours = secondary->palette();
  secondaryColours.setColor(QPalette::WindowText, textColor(ColorRole::secondary, palette));
  secondary->setPalette(secondaryColours);
  auto* mute = new PlainButton(&window);
  mute->setText(QStringLiteral("Vocals"));
  mute->setSymbol("music.microphone", Qt::black, 14, 16);
  auto* toggle = new SwitchButton(&window);
  auto* unmarked = new Unmarked;
  for (QWidget* w : std::initializer_list<QWidget*>{readable, pale, secondary, mute, toggle, unmarked}) layout->addWidget(w);
  window.resize(window.sizeHint());

  const auto low = lowContrastTexts(window, window.grab().toImage());
  ASSERT_EQ(low.size(), 1u) << ::testing::PrintToString(low);
  EXPECT_THAT(low[0], ::testing::StartsWith("pale \"Pale\": contrast 2.85:1"));

  const auto unfocused = controlsWithoutFocusMarker(window);
  ASSERT_EQ(unfocused.size(), 1u) << ::testing::PrintToString(unfocused);
  EXPECT_THAT(unfocused[0], ::testing::StartsWith("unmarked"));
  EXPECT_EQ(QApplication::focusWidget(), nullptr);
}

// A link is painted in a colour of its own, not its label's palette's: on a dark desktop whose
// palette's link colour reads at 4.14:1, a label whose palette asks for a readable link colour is
// still painted at 4.14:1, and the check names it; a link given its colour in the text passes.
TEST_F(UiKitTest, TheContrastCheckReadsALinkAsPaintedWhateverItsPaletteSays) {
  const QPalette light = QApplication::palette();
  QApplication::setPalette(darkDesktopPalette());
  QWidget window;
  window.setAutoFillBackground(true);
  auto* layout = new QVBoxLayout(&window);
  auto* asked = new QLabel(&window);
  asked->setObjectName(QStringLiteral("asked"));
  QPalette readable = asked->palette();
  readable.setColor(QPalette::Link, linkColor(QApplication::palette()));
  asked->setPalette(readable);
  asked->setTextFormat(Qt::RichText);
  asked->setText(QStringLiteral("<a href=\"https://t\">Terms of Use</a>"));
  auto* set = new QLabel(&window);
  set->setObjectName(QStringLiteral("set"));
  setSingleStopLink(*set, QStringLiteral("Privacy Policy"), QStringLiteral("https://p"), linkColor(QApplication::palette()));
  layout->addWidget(asked);
  layout->addWidget(set);
  window.resize(window.sizeHint());

  const auto low = lowContrastTexts(window, window.grab().toImage());
  QApplication::setPalette(light);
  ASSERT_EQ(low.size(), 1u) << ::testing::PrintToString(low);
  EXPECT_THAT(low[0], ::testing::StartsWith("asked"));
  EXPECT_THAT(low[0], ::testing::HasSubstr("contrast 4.14:1 (#ff0986d3 as painted on #222020)"));
}

TEST_F(UiKitTest, ATextLabelKeepsRoomForAccentedCapitals) {
  QWidget window;
  QLabel plain(&window);
  TextLabel text(&window);
  plain.setObjectName(QStringLiteral("plain"));
  text.setObjectName(QStringLiteral("text"));
  for (QLabel* label : {static_cast<QLabel*>(&plain), static_cast<QLabel*>(&text)}) {
    label->setFont(font(FontToken::caption));
    label->setText(QStringLiteral("\u00C9valuation \u00DAltimo"));
    label->resize(label->sizeHint());
  }
  text.move(0, 40);
  const std::vector<std::string> cut = clippedTexts(window);
  const QFontMetrics metrics(plain.font());
  if (-metrics.tightBoundingRect(plain.text()).top() > metrics.ascent()) {
    ASSERT_EQ(cut.size(), 1u) << "the font's accents rise above its ascent";
    EXPECT_EQ(cut[0].rfind("plain ", 0), 0u) << cut[0];
  } else {
    EXPECT_TRUE(cut.empty());
  }
}

}  // namespace
}  // namespace appkit
