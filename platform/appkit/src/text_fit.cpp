/*
 * Finds visible texts that do not fit their widgets and reports each as one string. clippedTexts
 * walks the descendants of a root and applies a test per widget kind: labels by wrapped height, or
 * by size hint and then glyph ink, PlainButton by the text it displays, push buttons and check
 * boxes by width.
 */
#include "appkit/text_fit.h"

#include <QAbstractButton>
#include <QFontMetrics>
#include <QLabel>
#include <QTextDocument>

#include "appkit/plain_button.h"

namespace appkit {

namespace {

std::string describe(const QWidget& widget, const QString& text, const std::string& fault) {
  const QString name = widget.objectName().isEmpty() ? QString::fromLatin1(widget.metaObject()->className())
                                                     : widget.objectName();
  return name.toStdString() + " \"" + text.toStdString() + "\": " + fault;
}

std::string size(const QSize& s) { return std::to_string(s.width()) + "x" + std::to_string(s.height()); }

// Where the single line's ink lies inside the label, as QLabel aligns it in its contents.
bool inkLeaves(const QLabel& label) {
  const QFontMetrics metrics(label.font());
  const QRect area = label.contentsRect().adjusted(label.margin(), label.margin(), -label.margin(), -label.margin());
  const Qt::Alignment align = label.alignment();
  int baseline = 0;
  if (align & Qt::AlignTop) {
    baseline = area.top() + metrics.ascent();
  } else if (align & Qt::AlignBottom) {
    // QRect::bottom() is the last row inside, so 1 is added to get the lower edge.
    baseline = area.bottom() + 1 - metrics.descent();
  } else {
    baseline = area.top() + (area.height() - metrics.height()) / 2 + metrics.ascent();
  }
  const QRect ink = metrics.tightBoundingRect(label.text());
  // The ink is relative to the baseline, with negative values above it: baseline 12 and an ink top
  // of -13 give row -1, which is cut. The limit is the whole label, so ink may spill into the
  // margins.
  return baseline + ink.top() < 0 || baseline + ink.bottom() >= label.height();
}

void checkLabel(const QLabel& label, std::vector<std::string>& out) {
  const QString text = label.text();
  if (text.isEmpty()) return;
  if (label.wordWrap()) {
    // A wrapped label is judged by height only, at its present width.
    const int needed = label.heightForWidth(label.width());
    if (label.height() < needed) {
      out.push_back(describe(label, text, "wrapped over " + std::to_string(label.height()) + " px, needs " +
                                              std::to_string(needed)));
    }
    return;
  }
  const QSize hint = label.sizeHint();
  if (label.width() < hint.width() || label.height() < hint.height()) {
    out.push_back(describe(label, text, size(label.size()) + " for a text of " + size(hint)));
    return;
  }
  // Rich text is left out because its markup would be measured as glyphs, and several lines
  // because inkLeaves works out a single baseline.
  const bool plain = label.textFormat() == Qt::PlainText ||
                     (label.textFormat() == Qt::AutoText && !Qt::mightBeRichText(text));
  if (plain && !text.contains(QLatin1Char('\n')) && inkLeaves(label)) {
    out.push_back(describe(label, text, "glyphs cut at " + size(label.size())));
  }
}

}  // namespace

std::vector<std::string> clippedTexts(const QWidget& root) {
  std::vector<std::string> out;
  for (const QWidget* widget : root.findChildren<const QWidget*>()) {
    // Visibility is taken relative to root, so the check also works while root itself is not
    // shown.
    if (!widget->isVisibleTo(&root)) continue;
    if (const auto* label = qobject_cast<const QLabel*>(widget)) {
      checkLabel(*label, out);
    } else if (const auto* plain = dynamic_cast<const PlainButton*>(widget)) {
      if (plain->displayedText() != plain->text()) {
        out.push_back(describe(*plain, plain->text(), "drawn as \"" + plain->displayedText().toStdString() + "\""));
      }
    } else if (const auto* button = qobject_cast<const QAbstractButton*>(widget);
               button != nullptr && (button->inherits("QPushButton") || button->inherits("QCheckBox"))) {
      if (!button->text().isEmpty() && button->width() < button->sizeHint().width()) {
        out.push_back(describe(*button, button->text(),
                               std::to_string(button->width()) + " px wide, needs " +
                                   std::to_string(button->sizeHint().width())));
      }
    }
  }
  return out;
}

}  // namespace appkit
