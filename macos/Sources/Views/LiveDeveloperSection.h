// The developer section of the popover: a heading and nine label/value rows. Values are in the
// fixed-pitch font (steady digits), trailing, selectable for copying, and wrap over at most three
// lines at the width their row leaves them: a longer value ends its third line with an ellipsis
// and carries its whole text as its tooltip. Each value is exactly as high as its lines, so the
// section (and the popover, whose height follows it) shrinks again when a value gets shorter.
// Main thread only.
#pragma once

#include <QWidget>

#include <vector>

#include "Views/LiveMenuModel.h"

class QFont;
class QLabel;

namespace marlo {

// A value broken into lines at `width` (at word boundaries, or anywhere in a word longer than a
// line), capped at three: `text` holds the lines joined by line feeds.
struct LiveDeveloperValueLines {
  QString text;
  int lineCount = 0;
  bool isCapped = false;
};
LiveDeveloperValueLines liveDeveloperValueLines(const QString& text, const QFont& font, int width);

class LiveDeveloperSection final : public QWidget {
 public:
  // `width`: the width the section is laid out at (the popover's, less its margins).
  explicit LiveDeveloperSection(int width, QWidget* parent = nullptr);
  void apply(const LiveDeveloperSectionModel& model);

  const std::vector<QLabel*>& valueLabels() const { return values_; }

 private:
  int width_;
  QLabel* heading_;
  std::vector<QLabel*> labels_;
  std::vector<QLabel*> values_;
};

}  // namespace marlo
