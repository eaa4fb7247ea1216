/*
 * Draws named vector symbols with QPainter and shows them in widgets. A fixed table pairs a name
 * with a function that draws in design units; SymbolIcons looks the name up there, and paintInBox
 * maps the design box onto the target rectangle and sets pen and brush before it calls that
 * function. Pixmaps and SymbolView both take this path, so a symbol has the same shape in either.
 * Some drawing functions build on others, so the shared ones restore the painter state that later
 * strokes depend on.
 */
#include "appkit/symbol_icons.h"

#include <QPainter>
#include <QPainterPath>
#include <QVariant>

#include <array>
#include <cassert>

namespace appkit {

namespace {

using SymbolPainter = void (*)(QPainter&);

// Each painter draws in the 24 x 24 design box; pen and brush carry the colour, the pen is
// round-capped and 2 units wide.

void speakerBody(QPainter& p) {
  QPainterPath body;
  body.moveTo(3, 9);
  body.lineTo(7, 9);
  body.lineTo(12, 4.5);
  body.lineTo(12, 19.5);
  body.lineTo(7, 15);
  body.lineTo(3, 15);
  body.closeSubpath();
  // Without NoPen the 2-unit outline would widen the body by 1 unit on every side; restoring gives
  // the callers their pen back for the strokes that follow.
  p.save();
  p.setPen(Qt::NoPen);
  p.drawPath(body);
  p.restore();
}

void waveformCircleFill(QPainter& p) {
  p.save();
  p.setPen(Qt::NoPen);
  p.drawEllipse(QRectF(1, 1, 22, 22));
  // The bars are cut out of the disc so the background shows through.
  p.setCompositionMode(QPainter::CompositionMode_Clear);
  p.setBrush(Qt::black);
  const std::array<std::pair<double, double>, 5> bars{{{6, 4}, {9, 8}, {12, 12}, {15, 7}, {18, 4}}};
  for (const auto& [x, h] : bars) p.drawRoundedRect(QRectF(x - 0.9, 12 - h / 2, 1.8, h), 0.9, 0.9);
  p.restore();
}

void speakerWave2Fill(QPainter& p) {
  speakerBody(p);
  p.save();
  p.setBrush(Qt::NoBrush);
  // Qt measures arcs in sixteenths of a degree, counter-clockwise from three o'clock, so this runs
  // from -50 to +50 degrees and opens towards the speaker.
  p.drawArc(QRectF(9.5, 8, 8, 8), -50 * 16, 100 * 16);
  p.drawArc(QRectF(8.5, 4, 14, 16), -50 * 16, 100 * 16);
  p.restore();
}

void speakerSlashFill(QPainter& p) {
  speakerBody(p);
  p.drawLine(QPointF(15, 8.5), QPointF(21, 15.5));
  p.drawLine(QPointF(21, 8.5), QPointF(15, 15.5));
}

void musicMicrophone(QPainter& p) {
  p.save();
  p.setPen(Qt::NoPen);
  p.drawRoundedRect(QRectF(8.5, 2, 7, 12), 3.5, 3.5);
  p.restore();
  p.save();
  p.setBrush(Qt::NoBrush);
  // Half an ellipse from 180 to 360 degrees, the lower side; its lowest point is y = 5 + 12 = 17,
  // where the stand begins.
  p.drawArc(QRectF(5.5, 5, 13, 12), 180 * 16, 180 * 16);
  p.drawLine(QPointF(12, 17), QPointF(12, 21));
  p.drawLine(QPointF(8.5, 21.5), QPointF(15.5, 21.5));
  p.restore();
}

void metronome(QPainter& p) {
  QPainterPath body;
  body.moveTo(9, 2.5);
  body.lineTo(15, 2.5);
  body.lineTo(20, 21.5);
  body.lineTo(4, 21.5);
  body.closeSubpath();
  p.save();
  p.setBrush(Qt::NoBrush);
  p.drawPath(body);
  p.drawLine(QPointF(12, 17), QPointF(17.5, 6));
  p.drawLine(QPointF(6, 17), QPointF(18, 17));
  p.restore();
}

void waveformPath(QPainter& p) {
  QPainterPath wave;
  const std::array<QPointF, 9> points{{{1.5, 12}, {4, 12}, {6, 6}, {8.5, 18}, {11, 3}, {13.5, 21}, {16, 7}, {18.5, 15}, {22.5, 12}}};
  wave.moveTo(points[0]);
  for (std::size_t i = 1; i < points.size(); ++i) wave.lineTo(points[i]);
  p.save();
  p.setBrush(Qt::NoBrush);
  p.drawPath(wave);
  p.restore();
}

// An eighth note whose head sits at (x, y).
void note(QPainter& p, double x, double y, double scale) {
  p.save();
  p.translate(x, y);
  p.scale(scale, scale);
  p.rotate(-20);
  p.setPen(Qt::NoPen);
  p.drawEllipse(QRectF(-3.5, -2.5, 7, 5));
  p.restore();
  p.save();
  p.setBrush(Qt::NoBrush);
  // Stem and flag are scaled by hand instead of through the painter, so the pen keeps its width at
  // any scale and the head's rotation does not tilt them. For musicNote the stem is at x = 9.5 + 3
  // = 12.5, from y = 18 up to 3.5.
  const double stemX = x + 3 * scale;
  p.drawLine(QPointF(stemX, y - 0.5 * scale), QPointF(stemX, y - 15 * scale));
  QPainterPath flag;
  flag.moveTo(stemX, y - 15 * scale);
  flag.cubicTo(stemX + 1 * scale, y - 11 * scale, stemX + 6 * scale, y - 11 * scale, stemX + 5 * scale, y - 6 * scale);
  p.drawPath(flag);
  p.restore();
}

void musicNote(QPainter& p) { note(p, 9.5, 18.5, 1.0); }

void musicNoteList(QPainter& p) {
  p.drawLine(QPointF(2.5, 5), QPointF(11, 5));
  p.drawLine(QPointF(2.5, 10), QPointF(11, 10));
  p.drawLine(QPointF(2.5, 15), QPointF(9, 15));
  note(p, 15, 19, 0.85);
}

// The setup window's symbols.

void checkmarkCircleFill(QPainter& p) {
  p.save();
  p.setPen(Qt::NoPen);
  p.drawEllipse(QRectF(1, 1, 22, 22));
  // The check is cut out of the disc so the background shows through.
  p.setCompositionMode(QPainter::CompositionMode_Clear);
  QPen cut(Qt::black, 2.4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  p.setPen(cut);
  p.setBrush(Qt::NoBrush);
  QPainterPath check;
  check.moveTo(7, 12.5);
  check.lineTo(10.5, 16);
  check.lineTo(17, 8.5);
  p.drawPath(check);
  p.restore();
}

void waveformBadgeMic(QPainter& p) {
  // Four bars of a waveform on the left, a microphone badge at the lower right.
  const std::array<std::pair<double, double>, 4> bars{{{2.5, 6}, {6, 12}, {9.5, 17}, {13, 9}}};
  p.save();
  p.setPen(Qt::NoPen);
  for (const auto& [x, h] : bars) p.drawRoundedRect(QRectF(x - 1, 10.5 - h / 2, 2, h), 1, 1);
  p.drawRoundedRect(QRectF(16.5, 9, 4.5, 8), 2.25, 2.25);
  p.restore();
  p.save();
  QPen thin = p.pen();
  thin.setWidthF(1.5);
  p.setPen(thin);
  p.setBrush(Qt::NoBrush);
  p.drawArc(QRectF(14.75, 12, 8, 7.5), 180 * 16, 180 * 16);
  p.drawLine(QPointF(18.75, 19.5), QPointF(18.75, 22));
  p.restore();
}

struct SymbolRow {
  std::string_view name;
  SymbolPainter paint;
};

// One row per symbol the interface names.
constexpr std::array kSymbols{
    SymbolRow{"waveform.circle.fill", &waveformCircleFill},
    SymbolRow{"speaker.wave.2.fill", &speakerWave2Fill},
    SymbolRow{"speaker.slash.fill", &speakerSlashFill},
    SymbolRow{"music.microphone", &musicMicrophone},
    SymbolRow{"metronome", &metronome},
    SymbolRow{"waveform.path", &waveformPath},
    SymbolRow{"music.note", &musicNote},
    SymbolRow{"music.note.list", &musicNoteList},
    SymbolRow{"waveform.badge.mic", &waveformBadgeMic},
    SymbolRow{"checkmark.circle.fill", &checkmarkCircleFill},
};

// Linear search for an exact, case-sensitive match. The pointer refers into the constant table, so
// it stays valid for the life of the program; null means the name is unknown.
const SymbolRow* findSymbol(std::string_view name) {
  for (const SymbolRow& row : kSymbols) {
    if (row.name == name) return &row;
  }
  return nullptr;
}

void paintPlaceholder(QPainter& p) {
  p.save();
  p.setBrush(Qt::NoBrush);
  QPen dashed = p.pen();
  dashed.setWidthF(1.5);
  dashed.setStyle(Qt::DashLine);
  p.setPen(dashed);
  p.drawRoundedRect(QRectF(2, 2, 20, 20), 3, 3);
  p.restore();
  QPainterPath mark;
  mark.moveTo(9, 9);
  mark.cubicTo(9, 5.5, 15, 5.5, 15, 9);
  mark.cubicTo(15, 11.5, 12, 11.5, 12, 14.5);
  p.save();
  p.setBrush(Qt::NoBrush);
  p.drawPath(mark);
  p.setPen(Qt::NoPen);
  p.drawEllipse(QPointF(12, 18), 1.2, 1.2);
  p.restore();
}

// Fits the design box into the largest centred square of rect, so symbols are not stretched. With
// a 24-unit box, a 48 x 30 rect gives side 30, an x offset of 9 and a scale of 1.25, which makes
// the 2-unit pen 2.5 wide. An empty rect draws nothing, and the painter's state is restored
// afterwards.
void paintInBox(QPainter& painter, const QRectF& rect, const QColor& color, SymbolPainter draw) {
  const double side = std::min(rect.width(), rect.height());
  if (side <= 0) return;
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.translate(rect.center().x() - side / 2, rect.center().y() - side / 2);
  painter.scale(side / kSymbolDesignSize, side / kSymbolDesignSize);
  QPen pen(color, 2.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  painter.setPen(pen);
  painter.setBrush(color);
  draw(painter);
  painter.restore();
}

}  // namespace

bool SymbolIcons::contains(std::string_view name) { return findSymbol(name) != nullptr; }

std::vector<std::string> SymbolIcons::names() {
  std::vector<std::string> out;
  for (const SymbolRow& row : kSymbols) out.emplace_back(row.name);
  return out;
}

// An unknown name stops a build with assertions enabled; with NDEBUG defined it draws the
// placeholder instead.
void SymbolIcons::paint(QPainter& painter, const QRectF& rect, std::string_view name, const QColor& color) {
  const SymbolRow* row = findSymbol(name);
  assert(row != nullptr && "unknown symbol name");
  paintInBox(painter, rect, color, row ? row->paint : &paintPlaceholder);
}

QPixmap SymbolIcons::pixmap(std::string_view name, const QColor& color, int size, qreal devicePixelRatio) {
  // Rounds to whole device pixels and keeps at least one, since a zero-sized QPixmap is null and
  // cannot be painted on: size 15 at ratio 1.5 is 22.5, so 23.
  const int device = std::max(1, static_cast<int>(size * devicePixelRatio + 0.5));
  QPixmap pm(device, device);
  // With the ratio set before the painter opens, the painting below uses logical coordinates,
  // hence size and not device in the rect.
  pm.setDevicePixelRatio(devicePixelRatio);
  pm.fill(Qt::transparent);
  QPainter painter(&pm);
  paint(painter, QRectF(0, 0, size, size), name, color);
  return pm;
}

QPixmap SymbolIcons::placeholder(const QColor& color, int size) {
  QPixmap pm(std::max(1, size), std::max(1, size));
  pm.fill(Qt::transparent);
  QPainter painter(&pm);
  paintInBox(painter, QRectF(0, 0, size, size), color, &paintPlaceholder);
  return pm;
}

void setSymbolName(QWidget& widget, std::string_view name) {
  widget.setProperty(kSymbolNameProperty, QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size())));
}

// Gives an empty string when the property was never set, because an invalid QVariant converts to
// an empty QString.
std::string symbolName(const QWidget& widget) {
  return widget.property(kSymbolNameProperty).toString().toStdString();
}

SymbolView::SymbolView(int symbolSize, QWidget* parent) : QWidget(parent), size_(symbolSize) {
  setAttribute(Qt::WA_TranslucentBackground);
}

void SymbolView::setSymbol(std::string_view name, const QColor& color) {
  if (name_ == name && color_ == color) return;
  name_ = std::string(name);
  color_ = color;
  setSymbolName(*this, name);
  update();
}

void SymbolView::setSymbolSize(int size) {
  size_ = size;
  // updateGeometry makes the layout ask for sizeHint again; update is still needed because the
  // widget may keep its old size.
  updateGeometry();
  update();
}

QSize SymbolView::sizeHint() const { return QSize(size_, size_); }

void SymbolView::paintEvent(QPaintEvent*) {
  if (name_.empty()) return;
  QPainter painter(this);
  // Centred at the fixed symbol size, not fitted to the widget: a 10-pixel wide view with size 16
  // starts at -3 and clips both sides.
  const QRectF box(QPointF((width() - size_) / 2.0, (height() - size_) / 2.0), QSizeF(size_, size_));
  SymbolIcons::paint(painter, box, name_, color_);
}

}  // namespace appkit
