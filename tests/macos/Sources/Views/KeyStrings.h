// Strings whose every text is its key in angle brackets ("<setup.state.next>", "<mixer.mute %@>"),
// so a view model's table shows which key each text came from.
#pragma once

#include "../Localization/strings_fixture.h"
#include "Localization/LiveStrings.h"

namespace marlo {

inline LiveStrings keyStrings() {
  static const StringsBundle bundle = [] {
    StringsBundle b;
    b.table("en.lproj", everyKeyTable() + "\"\u00B7\" = \"<dot>\";\n");
    return b;
  }();
  return LiveStrings::forLanguage(bundle.main(), LiveInterfaceLanguage::en, LiveFormattingLocale::root());
}

}  // namespace marlo
