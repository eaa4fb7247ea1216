// The analytics back ends behind the facade: the no-op one it starts with, and the one over the
// product-analytics client (analytics::Client), made by the first successful start.
//
// SDKLiveAnalyticsClient sets the client up from the configuration (key, host, every hosted-
// client feature off, the privacy sanitizer as before-send hook), opts it in and registers the
// global properties; when the client refuses the setup (a setup already active, a host it may not
// request) nothing more is done and setupRefusal() says why. Its hook is LiveAnalyticsPrivacySanitizer::sanitize on the event's whole
// property map, the client's own and the global properties included, so nothing leaves that
// an allow-list does not name; it is pure and runs on whatever thread captures.
//
// Main thread, like the facade that holds them.
#pragma once

#include <optional>
#include <string>

#include "Analytics/LiveAnalyticsConfiguration.h"
#include "Analytics/LiveAnalyticsEvent.h"
#include "analytics/client.h"

namespace marlo {

class LiveAnalyticsClient {
 public:
  virtual ~LiveAnalyticsClient() = default;
  virtual void capture(const LiveAnalyticsEvent& event) = 0;
  virtual void resumeCollection() = 0;
  virtual void stopCollection() = 0;
  virtual void flush() = 0;
  // Why the back end could not be set up, or nothing when it is ready; one that was refused is
  // never used.
  virtual std::optional<std::string> setupRefusal() const { return std::nullopt; }
};

class NoOpLiveAnalyticsClient final : public LiveAnalyticsClient {
 public:
  void capture(const LiveAnalyticsEvent&) override {}
  void resumeCollection() override {}
  void stopCollection() override {}
  void flush() override {}
};

class SDKLiveAnalyticsClient final : public LiveAnalyticsClient {
 public:
  // `sdk` must outlive this object (the application passes analytics::Client::shared()).
  SDKLiveAnalyticsClient(const LiveAnalyticsConfiguration& configuration, analytics::Client& sdk);

  void capture(const LiveAnalyticsEvent& event) override;
  // Sets the client up again when it is opted out (a stop closed it), then opts it in and
  // registers the global properties again.
  void resumeCollection() override;
  // reset, opt out, close: the queue, the spool and the anonymous id go, nothing more is sent.
  void stopCollection() override;
  void flush() override;
  std::optional<std::string> setupRefusal() const override { return setupRefusal_; }

  const analytics::Config& sdkConfiguration() const { return sdkConfiguration_; }
  static analytics::Config makeSDKConfiguration(const LiveAnalyticsConfiguration& configuration);
  // Each value as the client's own kind; keys unchanged.
  static analytics::Properties sdkProperties(const LiveAnalyticsProperties& properties);

 private:
  analytics::Client& sdk_;
  const analytics::Config sdkConfiguration_;
  const LiveAnalyticsProperties globalProperties_;
  std::optional<std::string> setupRefusal_;
};

}  // namespace marlo
