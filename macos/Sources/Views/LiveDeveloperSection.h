// The developer section of the popover: a heading and nine label/value rows. Values are in the
// fixed-pitch font (steady digits), trailing, selectable for copying, and wrap over as many
// lines as they need (the popover's height follows its content, so none is cut short).
// Main thread only.
#pragma once

#include <QWidget>

#include <vector>

#include "Views/LiveMenuModel.h"

class QLabel;

namespace marlo {

class LiveDeveloperSection final : public QWidget {
 public:
  // `width`: the width the section is laid out at (the popover's, less its margins).
  explicit LiveDeveloperSection(int width, QWidget* parent = nullptr);
  void apply(const LiveDeveloperSectionModel& model);

  const std::vector<QLabel*>& valueLabels() const { return values_; }

 private:
  int width_;
  QLabel* heading_;
  std::vector<QLabel*> labels_;
  std::vector<QLabel*> values_;
};

}  // namespace marlo
