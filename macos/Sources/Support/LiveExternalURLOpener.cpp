#include "Support/LiveExternalURLOpener.h"

#include "Support/LiveTelemetry.h"

#include <memory>
#include <utility>

namespace marlo {

const foundation::Logger& externalURLLogger() {
  static const foundation::Logger logger(foundation::kSubsystem, "external-url");
  return logger;
}

namespace {

// The process's telemetry, never destroyed, as a shared pointer that owns nothing.
std::shared_ptr<LiveTelemetryReporting> processTelemetry() {
  return std::shared_ptr<LiveTelemetryReporting>(std::shared_ptr<void>(), &LiveTelemetry::shared());
}

}  // namespace

LiveExternalURLOpener::LiveExternalURLOpener(dispatch::Executor& main, WorkspaceOpen workspaceOpen,
                                             std::shared_ptr<LiveTelemetryReporting> telemetry)
    : main_(main),
      workspaceOpen_(std::move(workspaceOpen)),
      telemetry_(telemetry ? std::move(telemetry) : processTelemetry()) {}

LiveExternalURLOpener::WorkspaceOpen LiveExternalURLOpener::opening(appkit::WorkspaceOpener& workspace) {
  return [&workspace](const std::string& url, const appkit::OpenConfiguration& configuration, appkit::OpenHandler handler) {
    workspace.open(url, configuration, std::move(handler));
  };
}

void LiveExternalURLOpener::open(const std::string& url, const std::string& operation,
                                 std::function<void(bool opened)> completion) {
  dispatch::Executor* main = &main_;
  appkit::OpenHandler handler = [main, operation, telemetry = telemetry_,
                                 completion = std::move(completion)](std::optional<appkit::OpenError> error) {
    if (error) {
      externalURLLogger().error(
          "External URL open failed operation=%{public}s error_type=%{public}s error_message=%{private}s",
          {operation, error->typeName, error->message});
      telemetry->capture(LiveTelemetryEvent::externalURLOpenFailure(
          operation, PlatformError(error->typeName, error->domain, error->code, error->message)));
    }
    if (completion) main->post([completion, opened = !error] { completion(opened); });
  };
  if (!workspaceOpen_) {
    handler(appkit::OpenError{appkit::kWorkspaceErrorDomain, 0, appkit::kWorkspaceErrorTypeName, "no workspace"});
    return;
  }
  workspaceOpen_(url, appkit::OpenConfiguration{}, std::move(handler));
}

}  // namespace marlo
