/*
 * Turns the text of a ".env" file into key and value pairs in one pass, line by line. Repeated
 * keys are all returned; choosing between them is left to the caller.
 */
#include "Support/DotEnv.h"

#include "foundation/text.h"

namespace marlo {

std::vector<DotEnvAssignment> parseDotEnv(std::string_view bytes) {
  std::vector<DotEnvAssignment> out;
  if (!foundation::isValidUtf8(bytes)) return out;
  for (const std::string_view raw : foundation::splitLines(bytes)) {
    const std::string_view line = foundation::trimSpacesAndTabs(raw);
    if (line.empty() || line.front() == '#') continue;
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = foundation::trimSpacesAndTabs(line.substr(0, eq));
    std::string_view value = foundation::trimSpacesAndTabs(line.substr(eq + 1));
    // The size test comes first: it guards front() and back() on an empty value and keeps a lone
    // quote as it is.
    if (value.size() >= 2 && value.front() == value.back() && (value.front() == '"' || value.front() == '\''))
      value = value.substr(1, value.size() - 2);
    out.push_back({std::string(key), std::string(value)});
  }
  return out;
}

}  // namespace marlo
