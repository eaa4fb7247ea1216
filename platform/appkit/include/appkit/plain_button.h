// A borderless button: an optional symbol in a frame of its own, then its text in a frame of its
// own, both drawn in the button's colours; the whole area takes clicks. Tab reaches it (a click
// does not focus it), and while it has the focus it draws a ring in the accent colour. Stands for
// the plain button style (a mute button, an inline "muted" link). Main thread only.
#pragma once

#include <QAbstractButton>
#include <QColor>

#include <string>
#include <string_view>

namespace appkit {

class PlainButton final : public QAbstractButton {
 public:
  explicit PlainButton(QWidget* parent = nullptr);

  // The symbol, drawn `symbolSize` high in a frame `frameWidth` wide; an empty name shows none.
  void setSymbol(std::string_view name, const QColor& color, int symbolSize, int frameWidth);
  // The text's frame: 0 means as wide as the text. The alignment applies inside the frame.
  void setTextFrame(int width, Qt::Alignment alignment);
  void setTextColor(const QColor& color);
  void setSpacing(int spacing);
  // The colour the text is drawn in; the palette's text colour until set.
  QColor textColor() const;
  // The text as drawn at the button's current size: the text, or its elided form when the frame
  // is too narrow for it.
  QString displayedText() const;
  const std::string& symbol() const { return symbol_; }

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  int textX() const;
  int textWidth() const;

 private:
  std::string symbol_;
  QColor symbolColor_;
  int symbolSize_ = 0;
  int symbolFrame_ = 0;
  int textFrame_ = 0;
  Qt::Alignment textAlignment_ = Qt::AlignLeft;
  QColor textColor_;
  int spacing_ = 8;
};

}  // namespace appkit
