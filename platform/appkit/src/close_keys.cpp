/*
 * Closes the window on Escape or Ctrl+W through shortcuts it owns, so they are destroyed with it
 * and never outlive the captured reference.
 */
#include "appkit/close_keys.h"

#include <QKeySequence>
#include <QShortcut>
#include <QWidget>

namespace appkit {

void closeOnEscapeAndCtrlW(QWidget& window) {
  for (const QKeySequence& keys : {QKeySequence(Qt::Key_Escape), QKeySequence(Qt::CTRL | Qt::Key_W)}) {
    auto* shortcut = new QShortcut(keys, &window);
    shortcut->setContext(Qt::WindowShortcut);
    QObject::connect(shortcut, &QShortcut::activated, &window, [&window] { window.close(); });
  }
}

}  // namespace appkit
