#include "appkit/status_item_icon.h"

#include <QGuiApplication>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QPixmap>

namespace appkit {

namespace {

QColor fillColour(QIcon::Mode mode) {
  if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()) == nullptr) return Qt::black;
  const QPalette palette = QGuiApplication::palette();
  const QPalette::ColorGroup group = mode == QIcon::Disabled ? QPalette::Disabled : QPalette::Active;
  return palette.color(group, QPalette::WindowText);
}

}  // namespace

// The colour that stands out against `fill`: white around a dark fill, black around a light one.
static QColor outlineColour(const QColor& fill) {
  QColor outline = fill.lightnessF() < 0.5 ? QColor(Qt::white) : QColor(Qt::black);
  outline.setAlphaF(fill.alphaF());
  return outline;
}

void LiveStatusItemIconEngine::paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State) {
  const QColor fill = fillColour(mode);
  QPainterPath bars;
  for (const QRectF& bar : kStatusItemIconBars) {
    bars.addRoundedRect(bar, kStatusItemIconBarRadius, kStatusItemIconBarRadius);
  }
  painter->save();
  painter->setRenderHint(QPainter::Antialiasing);
  painter->translate(rect.topLeft());
  painter->scale(rect.width() / kStatusItemIconDesignSize, rect.height() / kStatusItemIconDesignSize);
  // A stroke centred on the edge, then the fill over its inner half.
  painter->strokePath(bars, QPen(outlineColour(fill), 2 * kStatusItemIconOutline, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  painter->fillPath(bars, fill);
  painter->restore();
}

QPixmap LiveStatusItemIconEngine::pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) {
  QPixmap pm(size);
  pm.fill(Qt::transparent);
  if (size.isEmpty()) return pm;
  QPainter painter(&pm);
  paint(&painter, QRect(QPoint(0, 0), size), mode, state);
  return pm;
}

QSize LiveStatusItemIconEngine::actualSize(const QSize& size, QIcon::Mode, QIcon::State) { return size; }

// A scalable icon has no sizes of its own; StatusNotifierItem hosts take pixmaps, so offer the
// usual panel sizes.
QList<QSize> LiveStatusItemIconEngine::availableSizes(QIcon::Mode, QIcon::State) {
  return {QSize(16, 16), QSize(18, 18), QSize(22, 22), QSize(24, 24), QSize(32, 32), QSize(48, 48), QSize(64, 64)};
}

QString LiveStatusItemIconEngine::key() const { return QStringLiteral("marlo-live-status-item"); }

QIconEngine* LiveStatusItemIconEngine::clone() const { return new LiveStatusItemIconEngine(*this); }

QIcon LiveStatusItemIcon::makeImage() { return QIcon(new LiveStatusItemIconEngine); }

}  // namespace appkit
