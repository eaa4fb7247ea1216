/*
 * Opens addresses outside the application through an injected workspace function, so the class
 * itself never depends on a concrete desktop. Each open() wraps logging, telemetry and the
 * caller's completion in one handler, and that handler also serves the case where no workspace was
 * given. The completion is posted to the main executor, whichever thread reports the result.
 */
#include "Support/LiveExternalURLOpener.h"

#include "Support/LiveOperationalDestinations.h"
#include "Support/LiveTelemetry.h"

#include <memory>
#include <string_view>
#include <utility>

namespace marlo {

const foundation::Logger& externalURLLogger() {
  static const foundation::Logger logger(foundation::kSubsystem, "external-url");
  return logger;
}

namespace {

// Comparing as string_view checks the characters at compile time, so changing one constant alone
// stops the build.
static_assert(std::string_view(LiveOperationalDestinations::soundSettings) == appkit::kSoundSettingsDestination,
              "the workspace starts the desktop's sound settings for the address the recovery button opens");

// The process's telemetry, never destroyed, as a shared pointer that owns nothing.
std::shared_ptr<LiveTelemetryReporting> processTelemetry() {
  // The aliasing constructor with an empty owner gives a non-null pointer without a reference
  // count, so releasing the last copy deletes nothing.
  return std::shared_ptr<LiveTelemetryReporting>(std::shared_ptr<void>(), &LiveTelemetry::shared());
}

}  // namespace

LiveExternalURLOpener::LiveExternalURLOpener(dispatch::Executor& main, WorkspaceOpen workspaceOpen,
                                             std::shared_ptr<LiveTelemetryReporting> telemetry,
                                             WorkspaceCanOpen canOpen)
    : main_(main),
      workspaceOpen_(std::move(workspaceOpen)),
      canOpen_(std::move(canOpen)),
      telemetry_(telemetry ? std::move(telemetry) : processTelemetry()) {}

// Captures the workspace by reference: it must outlive the returned function and every opener
// holding it. The same goes for canOpening.
LiveExternalURLOpener::WorkspaceOpen LiveExternalURLOpener::opening(appkit::WorkspaceOpener& workspace) {
  return [&workspace](const std::string& url, const appkit::OpenConfiguration& configuration, appkit::OpenHandler handler) {
    workspace.open(url, configuration, std::move(handler));
  };
}

LiveExternalURLOpener::WorkspaceCanOpen LiveExternalURLOpener::canOpening(const appkit::WorkspaceOpener& workspace) {
  return [&workspace](const std::string& url) { return workspace.canOpen(url); };
}

bool LiveExternalURLOpener::canOpen(const std::string& url) const {
  // Without an injected check, the answer is yes only if there is a workspace function and
  // validation reports no error.
  if (canOpen_) return canOpen_(url);
  return workspaceOpen_ && !appkit::validateOpenableURL(url).has_value();
}

void LiveExternalURLOpener::open(const std::string& url, const std::string& operation,
                                 std::function<void(bool opened)> completion) {
  // The handler captures the executor's address, not this, so it may run after the opener is gone;
  // the executor itself must still exist then.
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
    // The outcome is reduced to a bool here, so the posted task doesn't need the error, which ends
    // with this call.
    if (completion) main->post([completion, opened = !error] { completion(opened); });
  };
  if (!workspaceOpen_) {
    // Runs the handler directly, so the failure is logged and captured before open() returns,
    // while the completion still goes through the executor.
    handler(appkit::OpenError{appkit::kWorkspaceErrorDomain, 0, appkit::kWorkspaceErrorTypeName, "no workspace"});
    return;
  }
  workspaceOpen_(url, appkit::OpenConfiguration{}, std::move(handler));
}

}  // namespace marlo
