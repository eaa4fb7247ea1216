/*
 * Turns a label into a link with one keyboard stop. The mouse uses the rich-text anchor, while an
 * event filter on the label turns Return, Enter or Space into the same linkActivated signal.
 * Opening external links is off, so whatever is connected to that signal has to act on the URL. A
 * repeated call reuses the filter and replaces its URL.
 */
#include "appkit/link_label.h"

#include <QKeyEvent>
#include <QLabel>

#include "appkit/focus_ring.h"

namespace appkit {

namespace {

class LinkKeys final : public QObject {
 public:
  explicit LinkKeys(QLabel& label) : QObject(&label), label_(label) {
    setObjectName(QStringLiteral("appkit.linkKeys"));
    label.installEventFilter(this);
  }
  void setUrl(const QString& url) { url_ = url; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched != &label_ || event->type() != QEvent::KeyPress) return false;
    const auto& key = static_cast<const QKeyEvent&>(*event);
    const bool activates = key.key() == Qt::Key_Return || key.key() == Qt::Key_Enter || key.key() == Qt::Key_Space;
    // Keypad Enter arrives with KeypadModifier, so that flag is ignored; Ctrl+Return still goes on
    // to the label.
    if (!activates || (key.modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier) return false;
    event->accept();
    if (!key.isAutoRepeat()) emit label_.linkActivated(url_);  // one activation per press
    return true;
  }

 private:
  QLabel& label_;
  QString url_;
};

}  // namespace

void setSingleStopLink(QLabel& label, const QString& title, const QString& url, const QColor& color) {
  auto* keys = label.findChild<LinkKeys*>(QStringLiteral("appkit.linkKeys"), Qt::FindDirectChildrenOnly);
  if (keys == nullptr) keys = new LinkKeys(label);
  keys->setUrl(url);
  label.setTextFormat(Qt::RichText);
  label.setOpenExternalLinks(false);
  // Links for the mouse only: the label itself is the one keyboard stop.
  label.setTextInteractionFlags(Qt::LinksAccessibleByMouse);
  // Must follow the interaction flags, because QLabel resets its focus policy when they are set.
  label.setFocusPolicy(Qt::StrongFocus);
  markDrawsOwnFocus(label);
  label.setText(QStringLiteral("<a href=\"%1\" style=\"color: %2; text-decoration: underline;\">%3</a>")
                    .arg(url.toHtmlEscaped(), color.name(), title.toHtmlEscaped()));
}

}  // namespace appkit
