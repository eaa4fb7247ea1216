// The status item's icon: three rounded bars, drawn at whatever size the tray asks for.
//
// The design is 18 by 18 units; every size scales it. The bars are vertically symmetric, so the
// numbers read the same with Qt's top-left origin as with a bottom-left one:
//
//   bar     x     y     width  height    (corner radius 1.5 in both directions)
//   left    2.5   4.5   3      9
//   middle  7.5   1.5   3      15
//   right   12.5  5.5   3      7
//
// A template image that nothing tints: Linux panels draw an icon's pixels as they are, and the
// panel's colour is not told to the application (the palette describes windows, and a light
// window theme often has a dark panel). So the bars are filled with the palette's WindowText
// colour at the time of drawing (the desktop's choice where it sets the palette; black when no
// application exists) and outlined, kStatusItemIconOutline units wide outside each bar, in the
// opposite colour (white around a dark fill, black around a light one): on a panel like the fill
// the outline draws the glyph, on any other the fill does. The setup window shows the same icon.
#pragma once

#include <QIcon>
#include <QIconEngine>
#include <QRectF>

#include <array>

namespace appkit {

inline constexpr double kStatusItemIconDesignSize = 18;
inline constexpr double kStatusItemIconBarRadius = 1.5;
inline constexpr double kStatusItemIconOutline = 0.75;
inline constexpr std::array<QRectF, 3> kStatusItemIconBars = {
    QRectF(2.5, 4.5, 3, 9),
    QRectF(7.5, 1.5, 3, 15),
    QRectF(12.5, 5.5, 3, 7),
};

class LiveStatusItemIconEngine final : public QIconEngine {
 public:
  void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State state) override;
  QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override;
  QSize actualSize(const QSize& size, QIcon::Mode mode, QIcon::State state) override;
  QList<QSize> availableSizes(QIcon::Mode mode, QIcon::State state) override;
  QString key() const override;
  QIconEngine* clone() const override;
  bool isNull() override { return false; }
};

struct LiveStatusItemIcon {
  static QIcon makeImage();
};

}  // namespace appkit
