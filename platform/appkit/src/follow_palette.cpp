#include "appkit/follow_palette.h"

#include <QEvent>
#include <QWidget>

#include <utility>

namespace appkit {

namespace {

class PaletteFollower final : public QObject {
 public:
  PaletteFollower(QWidget& widget, const QString& name, std::function<void()> apply)
      : QObject(&widget), apply_(std::move(apply)) {
    setObjectName(name);
    widget.installEventFilter(this);
  }

  void setApply(std::function<void()> apply) { apply_ = std::move(apply); }
  void run() {
    if (apply_) apply_();
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    // The application's palette reaches a window as ApplicationPaletteChange and the widgets in
    // it as PaletteChange when what they inherit changes. Before the widget handles it, so what
    // `apply` sets is part of what it resolves; the PaletteChange `apply` itself causes is not
    // followed again.
    const bool paletteEvent = event->type() == QEvent::ApplicationPaletteChange || event->type() == QEvent::PaletteChange;
    if (paletteEvent && watched == parent() && !running_) {
      running_ = true;
      run();
      running_ = false;
    }
    return false;
  }

 private:
  std::function<void()> apply_;
  bool running_ = false;
};

}  // namespace

void followPalette(QWidget& widget, const char* key, std::function<void()> apply) {
  const QString name = QStringLiteral("appkit.followPalette.") + QLatin1String(key);
  auto* follower = widget.findChild<PaletteFollower*>(name, Qt::FindDirectChildrenOnly);
  if (follower != nullptr) {
    follower->setApply(std::move(apply));
  } else {
    follower = new PaletteFollower(widget, name, std::move(apply));
  }
  follower->run();
}

}  // namespace appkit
