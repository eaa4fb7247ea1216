// Symbols drawn by the application itself, looked up by the names the interface uses
// ("speaker.wave.2.fill", "music.note", ...). The desktop has no such symbol set, so each one is
// a few QPainter strokes in a 24 by 24 design box, scaled to the size asked for and filled with
// one colour.
//
// Adding a symbol: write a painter in symbol_icons.cpp and add its row to kSymbols there; the
// painter draws in the design box with the pen and brush already set to the colour.
//
// An unknown name draws the placeholder (a dashed square with a question mark) and asserts in
// debug builds: a name missing from the table is a programming error, never a run-time state.
//
// Widgets showing a symbol carry its name in the dynamic property "symbolName" (kSymbolNameProperty),
// so tests check names rather than pixels. Main thread only (QPixmap).
#pragma once

#include <QColor>
#include <QPixmap>
#include <QWidget>

#include <string>
#include <string_view>
#include <vector>

class QPainter;

namespace appkit {

inline constexpr const char* kSymbolNameProperty = "symbolName";
inline constexpr double kSymbolDesignSize = 24;

class SymbolIcons {
 public:
  static bool contains(std::string_view name);
  // Every name of the table, in table order.
  static std::vector<std::string> names();
  // Draws the symbol (or the placeholder) into `rect`, keeping its square proportions.
  static void paint(QPainter& painter, const QRectF& rect, std::string_view name, const QColor& color);
  // A transparent square pixmap of `size` logical pixels holding the symbol.
  static QPixmap pixmap(std::string_view name, const QColor& color, int size, qreal devicePixelRatio = 1.0);
  // The placeholder alone, for tests.
  static QPixmap placeholder(const QColor& color, int size);
};

// Marks `widget` as showing `name` (the "symbolName" property).
void setSymbolName(QWidget& widget, std::string_view name);
std::string symbolName(const QWidget& widget);

// A symbol in a fixed square, centred in the widget's frame.
class SymbolView final : public QWidget {
 public:
  explicit SymbolView(int symbolSize, QWidget* parent = nullptr);
  void setSymbol(std::string_view name, const QColor& color);
  void setSymbolSize(int size);
  const QColor& color() const { return color_; }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  std::string name_;
  QColor color_;
  int size_;
};

}  // namespace appkit
