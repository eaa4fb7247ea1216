#include "appkit/keep_focus.h"

#include <QVariant>
#include <QWidget>

namespace appkit {

namespace {

constexpr const char* kParkedOn = "appkit.focusParkedOn";

}  // namespace

void setEnabledKeepingFocus(QWidget& control, bool enabled) {
  if (!enabled) {
    if (control.isEnabled() && control.window()->focusWidget() == &control) {
      // The window takes the focus itself (whatever its focus policy), so no other control does.
      control.window()->setFocus(Qt::OtherFocusReason);
      control.setProperty(kParkedOn, true);
    }
    control.setEnabled(false);
    return;
  }
  const bool wasDisabled = !control.isEnabled();
  control.setEnabled(true);
  if (!control.property(kParkedOn).toBool()) return;
  control.setProperty(kParkedOn, QVariant());
  // Back only when nothing moved the focus meanwhile.
  QWidget* window = control.window();
  if (wasDisabled && window->focusWidget() == window && control.isVisible()) {
    control.setFocus(Qt::OtherFocusReason);
  }
}

}  // namespace appkit
