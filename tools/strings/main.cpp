// strings-lint <resources folder>
// Checks en.lproj, fr.lproj and es.lproj/Localizable.strings under the folder. Prints one line
// per language with its key count and exits 0 when every table is complete and every format
// matches its key's arguments; otherwise prints each problem as file:line: key: message on
// stderr and exits 1.
#include <cstdio>

#include "Localization/LiveStringKey.h"
#include "strings_lint.h"

using namespace marlo;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: strings-lint <resources folder>\n");
    return 2;
  }
  bool ok = true;
  for (const auto& table : lintStringTables(argv[1])) {
    for (const auto& problem : table.problems) std::fprintf(stderr, "%s\n", formatLintProblem(problem).c_str());
    if (!table.problems.empty()) ok = false;
    std::printf("%s: %zu/%zu keys, %s\n", table.file.c_str(), table.keyCount, kLiveStringTableEntryCount,
                table.problems.empty() ? "formats ok" : "problems found");
  }
  return ok ? 0 : 1;
}
