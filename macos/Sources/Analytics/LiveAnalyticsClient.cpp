/*
 * Adapts the analytics SDK client to the facade's client interface. Properties are converted to
 * the SDK's value type on the way in; the beforeSend hook converts them back, runs the privacy
 * sanitizer and converts the result again. The SDK configuration and global properties are kept so
 * that collection can be set up again after a stop.
 */
#include "Analytics/LiveAnalyticsClient.h"

#include "Analytics/LiveAnalyticsPrivacySanitizer.h"

namespace marlo {
namespace {

LiveAnalyticsProperties liveProperties(const analytics::Properties& properties) {
  LiveAnalyticsProperties out;
  for (const auto& [key, value] : properties)
    std::visit([&, k = &key](const auto& v) { out.emplace(*k, LiveAnalyticsValue(v)); }, value);
  return out;
}

}  // namespace

analytics::Properties SDKLiveAnalyticsClient::sdkProperties(const LiveAnalyticsProperties& properties) {
  analytics::Properties out;
  // The key goes into the lambda as a pointer through an init-capture, because before C++20 a
  // lambda cannot capture a structured binding directly.
  for (const auto& [key, value] : properties)
    std::visit([&, k = &key](const auto& v) { out.emplace(*k, analytics::Value(v)); }, value);
  return out;
}

analytics::Config SDKLiveAnalyticsClient::makeSDKConfiguration(const LiveAnalyticsConfiguration& configuration) {
  analytics::Config c;
  c.apiKey = configuration.apiKey;
  c.host = configuration.host;
  c.captureApplicationLifecycleEvents = false;
  c.captureScreenViews = false;
  c.enableSwizzling = false;
  c.preloadFeatureFlags = false;
  c.sendFeatureFlagEvent = false;
  c.personProfiles = analytics::PersonProfiles::identifiedOnly;
  c.setDefaultPersonProperties = false;
  c.captureExceptions = false;
  c.debug = false;
  // Captures nothing, so the hook stays valid however long the SDK keeps its configuration.
  c.beforeSend = [](const std::string& event,
                    const analytics::Properties& properties) -> std::optional<analytics::Properties> {
    const auto kept = LiveAnalyticsPrivacySanitizer::sanitize(event, liveProperties(properties));
    if (!kept) return std::nullopt;
    return sdkProperties(*kept);
  };
  return c;
}

SDKLiveAnalyticsClient::SDKLiveAnalyticsClient(const LiveAnalyticsConfiguration& configuration,
                                               analytics::Client& sdk)
    : sdk_(sdk),
      sdkConfiguration_(makeSDKConfiguration(configuration)),
      globalProperties_(configuration.globalProperties) {
  // On a failed setup, isSetUp() tells a client already in use from a refused host; opt-in and
  // registration are then skipped.
  if (!sdk_.setup(sdkConfiguration_)) {
    setupRefusal_ = sdk_.isSetUp() ? "client-already-set-up" : "client-refused-host";
    return;
  }
  sdk_.optIn();
  sdk_.registerProperties(sdkProperties(globalProperties_));
}

void SDKLiveAnalyticsClient::capture(const LiveAnalyticsEvent& event) {
  sdk_.capture(std::string(rawValue(event.name)), sdkProperties(event.properties));
}

void SDKLiveAnalyticsClient::resumeCollection() {
  if (sdk_.isOptedOut()) sdk_.setup(sdkConfiguration_);
  sdk_.optIn();
  sdk_.registerProperties(sdkProperties(globalProperties_));
}

// The opt-out left here is what resumeCollection() tests before it runs setup again.
void SDKLiveAnalyticsClient::stopCollection() {
  sdk_.reset();
  sdk_.optOut();
  sdk_.close();
}

void SDKLiveAnalyticsClient::flush() { sdk_.flush(); }

}  // namespace marlo
