// What product analytics starts with: the project key, the https host and the thirteen global
// properties sent with every event, read from the bundle's information dictionary, the process
// environment and the machine's hardware profile.
//
// make() checks in this order and gives nothing at the first failure:
//   1. the switch: AnalyticsEnabled is a boolean true, or MARLO_LIVE_ANALYTICS_ENABLED is exactly
//      "1" ("true" and "yes" are not);
//   2. the key: MARLO_LIVE_ANALYTICS_API_KEY when the variable is present, else AnalyticsAPIKey;
//   3. the host: MARLO_LIVE_ANALYTICS_HOST when present, else AnalyticsHost; it must parse as an
//      absolute URL (with libcurl's parser) whose scheme, as written, is exactly "https"
//      ("HTTPS://..." is refused although the parser would lower-case it);
//   4. CFBundleShortVersionString and 5. CFBundleVersion, both texts;
//   6. the environment name: MarloEnvironment, else "development" when the switch variable is
//      "1", else "production"; 7. the distribution: MarloReleaseChannel, else "local".
// Every text goes through nonemptyString(): a text, trimmed of white space and line breaks, not
// empty. A variable that is present but blank counts as missing, and the dictionary is then not
// asked. There is no built-in key or host.
//
// Global properties: product "marlo_live", app "marlo_live_macos", platform "macos",
// environment, distribution, app_version, app_build, analytics_schema_version 2 (an integer),
// then the profile's five analyticsProperties() (which would win on a clash; the keys do not
// overlap).
//
// Pure; nothing throws but std::bad_alloc.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "Support/LiveAnalyticsValue.h"
#include "Support/LiveHardwareProfile.h"
#include "foundation/value.h"

namespace marlo {

struct LiveAnalyticsConfiguration {
  static constexpr std::int64_t kSchemaVersion = 2;

  std::string apiKey;
  std::string host;  // as written, trimmed
  LiveAnalyticsProperties globalProperties;

  bool operator==(const LiveAnalyticsConfiguration&) const = default;

  static std::optional<LiveAnalyticsConfiguration> make(const foundation::Dictionary& info,
                                                        const std::map<std::string, std::string>& environment,
                                                        const LiveHardwareProfile& hardwareProfile);

  static std::optional<std::string> nonemptyString(const foundation::Value* value);
  static std::optional<std::string> nonemptyString(const std::string& text);
};

}  // namespace marlo
