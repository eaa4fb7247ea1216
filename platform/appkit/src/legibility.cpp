#include "appkit/legibility.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QGraphicsOpacityEffect>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <set>

#include "appkit/plain_button.h"
#include "appkit/ui_style.h"

namespace appkit {

namespace {

std::string nameOf(const QWidget& widget) {
  return (widget.objectName().isEmpty() ? QString::fromLatin1(widget.metaObject()->className()) : widget.objectName())
      .toStdString();
}

// Faded by an opacity effect below full, on itself or on a parent up to `root`.
bool faded(const QWidget& widget, const QWidget& root) {
  for (const QWidget* w = &widget; w != nullptr; w = w == &root ? nullptr : w->parentWidget()) {
    const auto* effect = qobject_cast<const QGraphicsOpacityEffect*>(w->graphicsEffect());
    if (effect != nullptr && effect->isEnabled() && effect->opacity() < 1.0) return true;
  }
  return false;
}

struct Text {
  QString text;
  QColor color;
  bool link = false;  // painted in a colour of its own: read it from the pixels
};

// The text a widget draws and the colour it draws it in; nothing for a widget without text.
std::optional<Text> textOf(const QWidget& widget) {
  if (const auto* plain = dynamic_cast<const PlainButton*>(&widget)) {
    return Text{plain->text(), plain->textColor()};
  }
  if (const auto* label = qobject_cast<const QLabel*>(&widget)) {
    if (!label->pixmap().isNull()) return std::nullopt;
    const bool rich = label->textFormat() == Qt::RichText ||
                      (label->textFormat() == Qt::AutoText && Qt::mightBeRichText(label->text()));
    const bool link = rich && label->text().contains(QLatin1String("href"));
    return Text{label->text(), label->palette().color(link ? QPalette::Link : label->foregroundRole()), link};
  }
  if (const auto* push = qobject_cast<const QPushButton*>(&widget)) {
    return Text{push->text(), push->palette().color(QPalette::ButtonText)};
  }
  if (qobject_cast<const QCheckBox*>(&widget) != nullptr || qobject_cast<const QRadioButton*>(&widget) != nullptr) {
    const auto& button = static_cast<const QAbstractButton&>(widget);
    return Text{button.text(), button.palette().color(QPalette::WindowText)};
  }
  if (const auto* combo = qobject_cast<const QComboBox*>(&widget)) {
    return Text{combo->currentText(), combo->palette().color(QPalette::ButtonText)};
  }
  return std::nullopt;
}

// The colour most pixels of `area` have.
QColor dominantColor(const QImage& image, const QRect& area) {
  std::map<QRgb, int> counts;
  const QRect inside = area.intersected(image.rect());
  for (int y = inside.top(); y <= inside.bottom(); ++y) {
    for (int x = inside.left(); x <= inside.right(); ++x) ++counts[image.pixel(x, y)];
  }
  QRgb best = 0;
  int most = -1;
  for (const auto& [rgb, n] : counts) {
    if (n > most) {
      best = rgb;
      most = n;
    }
  }
  return QColor::fromRgb(best);
}

// The colour in `area` that stands out most from `background`: the ink at full coverage.
QColor strongestInk(const QImage& image, const QRect& area, const QColor& background) {
  const QRect inside = area.intersected(image.rect());
  QColor strongest = background;
  double most = 1.0;
  for (int y = inside.top(); y <= inside.bottom(); ++y) {
    for (int x = inside.left(); x <= inside.right(); ++x) {
      const QColor pixel = QColor::fromRgb(image.pixel(x, y));
      const double ratio = contrastRatio(pixel, background);
      if (ratio > most) {
        most = ratio;
        strongest = pixel;
      }
    }
  }
  return strongest;
}

QRect areaIn(const QWidget& widget, const QWidget& root, const QRect& rect) {
  return QRect(widget.mapTo(&root, rect.topLeft()), rect.size());
}


}  // namespace

std::vector<TextContrast> textContrasts(const QWidget& root, const QImage& image) {
  std::vector<TextContrast> out;
  const QImage pixels = image.convertToFormat(QImage::Format_RGB32);
  const double scale = root.width() > 0 ? static_cast<double>(pixels.width()) / root.width() : 1.0;
  for (const QWidget* widget : root.findChildren<const QWidget*>()) {
    if (!widget->isVisibleTo(&root) || !widget->isEnabled() || faded(*widget, root)) continue;
    const auto text = textOf(*widget);
    if (!text || text->text.trimmed().isEmpty()) continue;
    const QRect area = areaIn(*widget, root, widget->contentsRect());
    const QRect scaled(static_cast<int>(area.x() * scale), static_cast<int>(area.y() * scale),
                       static_cast<int>(area.width() * scale), static_cast<int>(area.height() * scale));
    TextContrast measured;
    measured.widget = nameOf(*widget);
    measured.text = text->text;
    measured.background = dominantColor(pixels, scaled);
    measured.painted = text->link;
    measured.color = text->link ? strongestInk(pixels, scaled, measured.background) : text->color;
    measured.ratio = contrastRatio(measured.color, measured.background);
    out.push_back(std::move(measured));
  }
  return out;
}

std::vector<std::string> lowContrastTexts(const QWidget& root, const QImage& image) {
  std::vector<std::string> out;
  for (const TextContrast& t : textContrasts(root, image)) {
    if (t.ratio >= kMinimumTextContrast) continue;
    char measured[80];
    std::snprintf(measured, sizeof measured, "%.2f:1 (%s%s on %s)", t.ratio, t.color.name(QColor::HexArgb).toStdString().c_str(),
                  t.painted ? " as painted" : "", t.background.name().toStdString().c_str());
    out.push_back(t.widget + " \"" + t.text.toStdString() + "\": contrast " + measured);
  }
  return out;
}

std::vector<std::string> controlsWithoutFocusMarker(QWidget& root) {
  std::vector<std::string> out;
  root.show();
  root.activateWindow();
  QApplication::processEvents();
  if (!root.isActiveWindow()) return {nameOf(root) + ": the window could not be activated to try the focus"};
  const auto unfocus = [] {
    if (QWidget* focused = QApplication::focusWidget()) focused->clearFocus();
    QApplication::processEvents();
  };
  unfocus();
  const QImage before = root.grab().toImage();
  const double scale = root.width() > 0 ? static_cast<double>(before.width()) / root.width() : 1.0;
  // Tab as the user presses it, from nothing focused until the focus comes round again: the
  // style then draws what it draws for the keyboard's focus.
  // A control can keep the focus over several presses (a label moving between its links):
  // every stop must show it. The round ends when the focus is back where it began.
  std::set<QWidget*> reported;
  QWidget* first = nullptr;
  QWidget* previous = nullptr;
  int stopsInPrevious = 0;
  for (int presses = 0; presses < 500; ++presses) {
    QWidget* target = QApplication::focusWidget() != nullptr ? QApplication::focusWidget() : &root;
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Tab, Qt::NoModifier);
    QApplication::sendEvent(target, &press);
    QKeyEvent release(QEvent::KeyRelease, Qt::Key_Tab, Qt::NoModifier);
    QApplication::sendEvent(QApplication::focusWidget() != nullptr ? QApplication::focusWidget() : &root, &release);
    QApplication::processEvents();
    QWidget* focused = QApplication::focusWidget();
    if (focused == nullptr || focused == &root || !root.isAncestorOf(focused)) break;
    if (focused == first && previous != first) break;
    stopsInPrevious = focused == previous ? stopsInPrevious + 1 : 1;
    if (stopsInPrevious > 5) break;
    if (first == nullptr) first = focused;
    previous = focused;
    const QImage after = root.grab().toImage();
    // The control and a few pixels around it, where a focus ring may be drawn.
    const QRect area = areaIn(*focused, root, focused->rect()).adjusted(-3, -3, 3, 3);
    const QRect scaled = QRect(static_cast<int>(area.x() * scale), static_cast<int>(area.y() * scale),
                               static_cast<int>(area.width() * scale), static_cast<int>(area.height() * scale))
                             .intersected(after.rect());
    // What changed is the marker; it must stand out from what was there before at 3:1 or more,
    // along at least the control's height (a thin ring passes, a faint glow or a tint does not).
    bool differs = before.size() != after.size();
    int strong = 0;
    double strongest = 1.0;
    for (int y = scaled.top(); !before.isNull() && before.size() == after.size() && y <= scaled.bottom(); ++y) {
      for (int x = scaled.left(); x <= scaled.right(); ++x) {
        const QRgb was = before.pixel(x, y);
        const QRgb is = after.pixel(x, y);
        if (was == is) continue;
        differs = true;
        const double ratio = contrastRatio(QColor::fromRgb(is), QColor::fromRgb(was));
        strongest = std::max(strongest, ratio);
        if (ratio >= kMinimumMarkerContrast) ++strong;
      }
    }
    const int needed = std::max(4, static_cast<int>(focused->height() * scale));
    std::string fault;
    if (!differs) {
      fault = "no visible focus marker";
    } else if (strong < needed && before.size() == after.size()) {
      char measured[96];
      std::snprintf(measured, sizeof measured, "focus marker under %.0f:1 (at most %.2f:1, %d of %d pixels)",
                    kMinimumMarkerContrast, strongest, strong, needed);
      fault = measured;
    }
    if (!fault.empty() && reported.insert(focused).second) {
      const auto text = textOf(*focused);
      out.push_back(nameOf(*focused) + " \"" + (text ? text->text : focused->accessibleName()).toStdString() + "\": " + fault);
    }
  }
  unfocus();
  root.hide();
  return out;
}

QPalette darkDesktopPalette() {
  // Roles in qt6ct's order: WindowText, Button, Light, Midlight, Dark, Mid, Text, BrightText,
  // ButtonText, Base, Window, Shadow, Highlight, HighlightedText, Link, LinkVisited,
  // AlternateBase, ToolTipBase, ToolTipText, PlaceholderText.
  const QPalette::ColorRole roles[] = {
      QPalette::WindowText, QPalette::Button,          QPalette::Light,         QPalette::Midlight,
      QPalette::Dark,       QPalette::Mid,             QPalette::Text,          QPalette::BrightText,
      QPalette::ButtonText, QPalette::Base,            QPalette::Window,        QPalette::Shadow,
      QPalette::Highlight,  QPalette::HighlightedText, QPalette::Link,          QPalette::LinkVisited,
      QPalette::AlternateBase, QPalette::ToolTipBase,  QPalette::ToolTipText,   QPalette::PlaceholderText};
  const char* active[] = {"#ffffff", "#424245", "#979797", "#5e5c64", "#1e1e1e", "#3c3c3c", "#ffffff",
                          "#ffffff", "#ffffff", "#3d3d3d", "#222020", "#e7e4e0", "#12608a", "#f9f9f9",
                          "#0986d3", "#a70b06", "#5c5b5a", "#3f3f36", "#ffffff", "#9e9e9e"};
  const char* disabled[] = {"#808080", "#424245", "#979797", "#5e5c64", "#1e1e1e", "#3c3c3c", "#808080",
                            "#ffffff", "#808080", "#3d3d3d", "#222020", "#e7e4e0", "#12608a", "#808080",
                            "#0986d3", "#a70b06", "#5c5b5a", "#3f3f36", "#ffffff", "#707070"};
  QPalette palette;
  for (std::size_t i = 0; i < std::size(roles); ++i) {
    for (const auto group : {QPalette::Active, QPalette::Inactive}) palette.setColor(group, roles[i], QColor(active[i]));
    palette.setColor(QPalette::Disabled, roles[i], QColor(disabled[i]));
  }
  return palette;
}

}  // namespace appkit
