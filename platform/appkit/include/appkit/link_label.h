// A label that shows one rich-text link, as one control for the keyboard.
//
// A QLabel whose links accept the keyboard takes a Tab stop for itself and one more for each link
// inside it, and only the inner stop opens the link: the first press of Return does nothing.
// setSingleStopLink() shows `title` as a link to `url` and leaves the label one Tab stop (a click
// focuses it too) whose Return, Enter and Space activate the link: linkActivated(url), exactly as
// a click on the link emits it. The label draws its own focus marker (markDrawsOwnFocus); the
// caller picks it (a frame in its style sheet, for instance).
//
// The link is painted in `color`. The colour is written into the text: Qt gives a link the
// application palette's Link colour when the text is parsed, whatever the label's palette says,
// and keeps it until the text changes, so a label's palette cannot recolour it. Calling again
// with a new colour (after a palette change) repaints it.
//
// Main thread only.
#pragma once

#include <QColor>
#include <QString>

class QLabel;

namespace appkit {

void setSingleStopLink(QLabel& label, const QString& title, const QString& url, const QColor& color);

}  // namespace appkit
