/*
 * Turns the information dictionary, the environment and a hardware profile into a complete
 * analytics configuration, or into nothing. make() is a chain of early returns, so a partly filled
 * configuration never leaves it, and the property map is put together only when nothing can refuse
 * any more. Its texts pass through nonemptyString(), directly or by way of setting(), which lets a
 * variable hide the dictionary's entry. The switch variable is the exception: it is compared raw.
 */
#include "Analytics/LiveAnalyticsConfiguration.h"

#include "foundation/text.h"
#include "net/url.h"

namespace marlo {
namespace {

const std::string kSwitchVariable = "MARLO_LIVE_ANALYTICS_ENABLED";
const std::string kKeyVariable = "MARLO_LIVE_ANALYTICS_API_KEY";
const std::string kHostVariable = "MARLO_LIVE_ANALYTICS_HOST";

// The pointer leads into the caller's map and holds only while that entry stays. Null means
// absent, which setting() must tell apart from present but blank.
const std::string* variable(const std::map<std::string, std::string>& environment, const std::string& name) {
  const auto it = environment.find(name);
  return it != environment.end() ? &it->second : nullptr;
}

// The variable when present (even blank), else the dictionary's entry.
std::optional<std::string> setting(const foundation::Dictionary& info,
                                   const std::map<std::string, std::string>& environment,
                                   const std::string& variableName, const std::string& infoKey) {
  if (const auto* v = variable(environment, variableName))
    return LiveAnalyticsConfiguration::nonemptyString(*v);
  return LiveAnalyticsConfiguration::nonemptyString(foundation::find(&info, infoKey));
}

}  // namespace

std::optional<std::string> LiveAnalyticsConfiguration::nonemptyString(const std::string& text) {
  const auto trimmed = foundation::trimWhitespaceAndNewlines(text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::optional<std::string> LiveAnalyticsConfiguration::nonemptyString(const foundation::Value* value) {
  // An entry of another kind counts as missing, so a CFBundleVersion stored as a number makes
  // make() give nothing.
  if (!value || !value->asString()) return std::nullopt;
  return nonemptyString(*value->asString());
}

std::optional<LiveAnalyticsConfiguration> LiveAnalyticsConfiguration::make(
    const foundation::Dictionary& info, const std::map<std::string, std::string>& environment,
    const LiveHardwareProfile& hardwareProfile) {
  const auto* switchValue = variable(environment, kSwitchVariable);
  const bool switchVariableOn = switchValue && *switchValue == "1";
  const auto* enabled = foundation::find(&info, "AnalyticsEnabled");
  const bool infoOn = enabled && enabled->asBool() && *enabled->asBool();
  // Either source is enough and neither can veto the other: with AnalyticsEnabled true, a variable
  // of "0" still leaves analytics on.
  if (!infoOn && !switchVariableOn) return std::nullopt;

  auto apiKey = setting(info, environment, kKeyVariable, "AnalyticsAPIKey");
  if (!apiKey) return std::nullopt;

  auto host = setting(info, environment, kHostVariable, "AnalyticsHost");
  if (!host || !net::parseUrl(*host)) return std::nullopt;
  // The parser lower-cases the scheme, so the check reads the text as written.
  if (host->rfind("https:", 0) != 0) return std::nullopt;

  const auto version = nonemptyString(foundation::find(&info, "CFBundleShortVersionString"));
  if (!version) return std::nullopt;
  const auto build = nonemptyString(foundation::find(&info, "CFBundleVersion"));
  if (!build) return std::nullopt;

  const std::string environmentName = nonemptyString(foundation::find(&info, "MarloEnvironment"))
                                          .value_or(switchVariableOn ? "development" : "production");
  const std::string distribution = nonemptyString(foundation::find(&info, "MarloReleaseChannel")).value_or("local");

  LiveAnalyticsProperties globals{
      {"product", std::string("marlo_live")},
      {"app", std::string("marlo_live_macos")},
      {"platform", std::string("macos")},
      {"environment", environmentName},
      {"distribution", distribution},
      {"app_version", *version},
      {"app_build", *build},
      {"analytics_schema_version", kSchemaVersion},
  };
  for (const auto& [key, value] : hardwareProfile.analyticsProperties()) globals.insert_or_assign(key, value);
  // The values follow the field order of the struct. Key and host are both strings, so swapping
  // them would still compile.
  return LiveAnalyticsConfiguration{std::move(*apiKey), std::move(*host), std::move(globals)};
}

}  // namespace marlo
