// The developer section of the popover: a heading and nine label/value rows. Values are in the
// fixed-pitch font (steady digits), trailing, at most three lines, selectable for copying.
// Main thread only.
#pragma once

#include <QWidget>

#include <vector>

#include "Views/LiveMenuModel.h"

class QLabel;

namespace marlo {

class LiveDeveloperSection final : public QWidget {
 public:
  explicit LiveDeveloperSection(QWidget* parent = nullptr);
  void apply(const LiveDeveloperSectionModel& model);

  const std::vector<QLabel*>& valueLabels() const { return values_; }

 private:
  QLabel* heading_;
  std::vector<QLabel*> labels_;
  std::vector<QLabel*> values_;
};

}  // namespace marlo
