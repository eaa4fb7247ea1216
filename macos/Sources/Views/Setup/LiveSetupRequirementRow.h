// One requirement of the setup window (LiveSetupViewModel.h says what each shows): its icon 32
// wide, its title and description, a flexible space of at least 12 and the accessory, padded by
// 14 on a rounded panel (radius 12, the quaternary fill at 35 %), at least 92 high, drawn at
// 0.55 opacity when locked. The row's "accessibilityValue" property and accessible description
// hold the spoken state.
//
// The accessory's widgets are rebuilt when its kind changes and only re-labelled otherwise; its
// buttons report through the two callbacks (primary: enable, check again, open, try again;
// secondary: open the system settings). Main thread only.
#pragma once

#include <QWidget>

#include <functional>

#include "Views/Setup/LiveSetupViewModel.h"
#include "appkit/color_role.h"

class QAbstractButton;
class QGraphicsOpacityEffect;
class QHBoxLayout;
class QLabel;

namespace appkit {
class SymbolView;
}

namespace marlo {

// The rounded panel the rows and the privacy section sit on.
class LiveSetupPanel : public QWidget {
 public:
  explicit LiveSetupPanel(QWidget* parent = nullptr);

  // The panel's fill (translucent, over the window's colour).
  static QColor fill(const QPalette& palette);
  // Gives `text` the role's colour, kept at 4.5:1 or more against the panel's fill (the window's
  // colour alone is not what is behind it).
  static void setTextRole(QWidget& text, appkit::ColorRole role);

 protected:
  void paintEvent(QPaintEvent* event) override;
};

class LiveSetupRequirementRow final : public LiveSetupPanel {
 public:
  LiveSetupRequirementRow(const char* objectName, QWidget* parent = nullptr);

  void apply(const LiveSetupRowModel& model);
  void setPrimaryAction(std::function<void()> action) { primary_ = std::move(action); }
  void setSecondaryAction(std::function<void()> action) { secondary_ = std::move(action); }

  const LiveSetupRowModel& model() const { return model_; }
  double opacity() const;
  QAbstractButton* primaryButton() const { return primaryButton_; }
  QAbstractButton* secondaryButton() const { return secondaryButton_; }
  QLabel* accessoryText() const { return accessoryText_; }
  // The icon in front: a symbol (its "symbolName" property says which) or the glyph.
  QWidget* icon() const { return icon_; }
  // True once after a button of this row had the keyboard focus and its step ended with no
  // button left to take it back (a check mark in its place): the focus is the view's to hand on.
  bool takeFocusToHandOn();

 private:
  void applyIcon(const LiveSetupIconModel& icon);
  void buildAccessory(const LiveSetupAccessoryModel& accessory);

  LiveSetupRowModel model_;
  bool built_ = false;
  std::function<void()> primary_;
  std::function<void()> secondary_;
  QGraphicsOpacityEffect* fade_ = nullptr;
  QWidget* iconBox_ = nullptr;
  QWidget* icon_ = nullptr;
  QLabel* title_ = nullptr;
  QLabel* description_ = nullptr;
  QWidget* accessory_ = nullptr;
  QHBoxLayout* row_ = nullptr;
  QAbstractButton* primaryButton_ = nullptr;
  QAbstractButton* secondaryButton_ = nullptr;
  QLabel* accessoryText_ = nullptr;
  // A button of the accessory had the keyboard focus when its step moved on: the next
  // accessory's prominent button takes it back (the window holds it meanwhile).
  bool accessoryHadFocus_ = false;
  bool focusToHandOn_ = false;
};

}  // namespace marlo
