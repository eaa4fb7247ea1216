// The ".env" file format of the development settings.
//
//   - The bytes must be well-formed UTF-8; otherwise the whole file is skipped (no assignments).
//   - Lines end at LF, VT, FF, CR, CR LF (one break), U+0085, U+2028 and U+2029; empty lines are
//     dropped.
//   - A line is trimmed of space separators (Unicode Zs) and tabs at both ends; a line that is
//     then empty, starts with "#" or holds no "=" is ignored.
//   - The key is the trimmed text before the first "=", the value the trimmed text after it;
//     further "=" and any "#" belong to the value.
//   - A value of at least two characters that starts and ends with the same quote (" or ')
//     loses those two. Nothing is unescaped, and "export" is no keyword: "export A=1" sets the
//     key "export A".
//
// The bytes come from outside: the parser reads only within them and never fails.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace marlo {

struct DotEnvAssignment {
  std::string key;
  std::string value;
  bool operator==(const DotEnvAssignment&) const = default;
};

// The file's assignments in file order (a key may repeat; the first one counts).
std::vector<DotEnvAssignment> parseDotEnv(std::string_view bytes);

}  // namespace marlo
