// The window that carries the mixer popover: a Qt::Popup at its content's size hint, closed by
// Escape, by a press outside it, or by the program.
//
// The context-menu keys (Menu, Shift+F10) anywhere in it call the context-menu key action: the
// tray icon takes no keyboard focus, so these keys are a keyboard user's right click on it.
//
// Closing. Every time a shown popover hides, for whatever reason, the closed action runs once,
// from hideEvent, with whether a press outside the popover caused it.
//
// The press that closes it. Qt replays an outside press that closed a popup to the window under
// the pointer. For a press on the tray icon that would open the popover again at once, so the host
// sets Qt::WA_NoMouseReplay: on an XEmbed tray (our own window) the press then only closes. A
// StatusNotifierItem host is another process: it sees the press anyway and sends an Activate,
// which the surface ignores when it arrives just after such a close.
//
// Main thread only.
#pragma once

#include <QPoint>
#include <QWidget>

#include <functional>
#include <memory>

namespace appkit {

class PopoverHost final : public QWidget {
 public:
  using ClosedAction = std::function<void(bool byOutsidePress)>;

  // Takes the content; the host keeps its size hint.
  explicit PopoverHost(std::unique_ptr<QWidget> content);

  void setClosedAction(ClosedAction action) { closedAction_ = std::move(action); }
  void setContextMenuKeyAction(std::function<void()> action) { contextMenuKeyAction_ = std::move(action); }
  QWidget* content() const { return content_; }

  // Shows the popover with its top-left corner at `topLeft`. Does nothing when it is shown.
  void present(const QPoint& topLeft);
  bool isShown() const { return shown_; }
  // During the closed action of a close by an outside press: its button and global position.
  // (The popup takes every press while it is open, and the press that closes it is not passed
  // on, so the owner decides what it meant.)
  Qt::MouseButton outsidePressButton() const { return outsideButton_; }
  QPoint outsidePressPosition() const { return outsidePosition_; }

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  QWidget* content_;  // owned through the widget tree
  ClosedAction closedAction_;
  std::function<void()> contextMenuKeyAction_;
  bool shown_ = false;
  bool outsidePress_ = false;
  Qt::MouseButton outsideButton_ = Qt::NoButton;
  QPoint outsidePosition_;
};

}  // namespace appkit
