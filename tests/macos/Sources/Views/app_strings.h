// The application's own string tables (macos/Resources) in a language and formatting locale.
#pragma once

#include <gtest/gtest.h>

#include "Localization/LiveStrings.h"
#include "foundation/bundle.h"

inline marlo::LiveStrings appStrings(marlo::LiveInterfaceLanguage language = marlo::LiveInterfaceLanguage::en,
                                     const char* formattingLocale = "en_US") {
  const auto resources = foundation::Bundle::open(MARLO_LIVE_RESOURCES_DIR);
  EXPECT_TRUE(resources.has_value());
  return marlo::LiveStrings::forLanguage(*resources, language, marlo::LiveFormattingLocale::named(formattingLocale));
}
