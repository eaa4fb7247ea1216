// The colour roles of the interface, without Qt, so render models can name them; ui_style.h
// turns a role into a colour.
#pragma once

namespace appkit {

enum class ColorRole {
  primary,     // the text colour
  secondary,   // the text colour at 55 %
  tertiary,    // 30 %
  quaternary,  // 12 %
  accent,      // the palette's Highlight
  green,
  yellow,
  red,
};

}  // namespace appkit
