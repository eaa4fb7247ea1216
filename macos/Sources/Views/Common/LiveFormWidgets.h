// Small helpers the settings and setup windows build their forms with: labels in a font token
// and colour role, wrapping captions, dividers and rich-text links that never open anything by
// themselves. Their colours follow the desktop's palette when it changes (appkit::followPalette).
// Main thread only.
#pragma once

#include <QApplication>
#include <QFrame>
#include <QLabel>
#include <QString>

#include <string>

#include "appkit/focus_ring.h"
#include "appkit/follow_palette.h"
#include "appkit/link_label.h"
#include "appkit/text_label.h"
#include "appkit/ui_style.h"

namespace marlo::form {

inline QString qs(const std::string& text) { return QString::fromStdString(text); }

// Text in the role's colour, kept readable on the window's colour (appkit::textColor).
inline void setRole(QWidget& widget, appkit::ColorRole role) {
  appkit::followPalette(widget, "textRole", [&widget, role] {
    QPalette p = widget.palette();
    p.setColor(QPalette::WindowText, appkit::textColor(role));
    p.setColor(QPalette::Text, appkit::textColor(role));
    widget.setPalette(p);
  });
}

inline QLabel* label(QWidget* parent, const char* objectName, appkit::FontToken token,
                     appkit::ColorRole role = appkit::ColorRole::primary) {
  auto* l = new appkit::TextLabel(parent);
  l->setObjectName(QLatin1String(objectName));
  l->setFont(appkit::font(token));
  l->setTextFormat(Qt::PlainText);
  if (role != appkit::ColorRole::primary) setRole(*l, role);
  return l;
}

// A caption that wraps over as many lines as it needs at the width it is given.
inline QLabel* wrappingCaption(QWidget* parent, const char* objectName) {
  QLabel* l = label(parent, objectName, appkit::FontToken::caption, appkit::ColorRole::secondary);
  l->setWordWrap(true);
  return l;
}

inline QFrame* divider(QWidget* parent) {
  auto* line = new QFrame(parent);
  line->setFrameShape(QFrame::HLine);
  line->setFrameShadow(QFrame::Plain);
  appkit::followPalette(*line, "divider", [line] {
    QPalette p = line->palette();
    p.setColor(QPalette::WindowText, appkit::color(appkit::ColorRole::quaternary));
    line->setPalette(p);
  });
  return line;
}

// A link label: the title as the link text, `url` as its target. openExternalLinks stays off, so
// activating it (a click, or Return or Space while it has the focus) only emits
// linkActivated(url) for the caller to hand on. One Tab stop (appkit/link_label.h); while it has
// the focus a frame in the focus marker's colour shows it (the frame's room is kept when it has
// not, so nothing moves). The link is painted at 4.5:1 on the window (appkit::linkColor), picked
// again when the desktop's palette changes.
inline void setLink(QLabel& label, const std::string& title, const std::string& url) {
  appkit::followPalette(label, "link", [&label, title = qs(title), url = qs(url)] {
    const QPalette application = QApplication::palette();
    const QString frame = QStringLiteral("QLabel { border: 1px solid transparent; border-radius: 3px; }"
                                         " QLabel:focus { border-color: %1; }")
                              .arg(appkit::focusMarkerColor(application).name());
    if (label.styleSheet() != frame) label.setStyleSheet(frame);
    appkit::setSingleStopLink(label, title, url, appkit::linkColor(application));
  });
}

}  // namespace marlo::form
