// The strings-table parser, and the formatter over every text it accepts, on arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "Localization/LiveStringsTable.h"
#include "Localization/LiveTextFormat.h"

using namespace marlo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto parsed = parseLiveStringsTable(bytes);
  if (parsed.error && (parsed.error->line == 0 || parsed.error->column == 0)) __builtin_trap();
  const LiveFormatArgument arguments[] = {std::string("text"), std::uint32_t{42}};
  for (const auto& entry : parsed.entries) {
    (void)formatLiveText(entry.value, arguments);
    (void)formatLiveText(entry.key, {});
  }
  const LiveStringsTable table(parsed.entries);
  (void)table.find("menu.quit");
  // The formatter alone, on the raw bytes as a format.
  (void)formatLiveText(bytes, arguments);
  return 0;
}
