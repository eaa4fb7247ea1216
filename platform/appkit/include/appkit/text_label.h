// A label that never cuts its own glyphs. A font's ascent and descent, which give QLabel its
// height, do not always cover its tallest glyphs: accented capitals ("É", "Ú") rise a pixel or
// two above the ascent in common desktop fonts, so a label laid out at exactly its height loses
// their accents. This label keeps that overhang as contents margins, measured from its own font
// whenever the font changes; everything else is QLabel's. Main thread only.
#pragma once

#include <QLabel>

namespace appkit {

class TextLabel final : public QLabel {
 public:
  explicit TextLabel(QWidget* parent = nullptr);

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void reserveGlyphRoom();
};

}  // namespace appkit
