/*
 * Builds a fixed-size widget with one centred label; the layout and the label are its children, so
 * the returned pointer owns them all and destroying it frees them.
 */
#include "App/LiveStatusItemPlaceholderContent.h"

#include <QLabel>
#include <QVBoxLayout>
#include <QWidget>

namespace marlo {

std::unique_ptr<QWidget> makeLiveStatusItemPlaceholderContent() {
  auto content = std::make_unique<QWidget>();
  content->setFixedSize(kLiveStatusItemContentWidth, 200);
  content->setAutoFillBackground(true);
  auto* layout = new QVBoxLayout(content.get());
  auto* name = new QLabel(QStringLiteral("Marlo Live"), content.get());  // the product's name
  name->setAlignment(Qt::AlignCenter);
  layout->addWidget(name);
  return content;
}

}  // namespace marlo
