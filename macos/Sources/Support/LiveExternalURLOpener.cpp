#include "Support/LiveExternalURLOpener.h"

#include <memory>
#include <utility>

namespace marlo {

const foundation::Logger& externalURLLogger() {
  static const foundation::Logger logger(foundation::kSubsystem, "external-url");
  return logger;
}

LiveExternalURLOpener::LiveExternalURLOpener(dispatch::Executor& main, WorkspaceOpen workspaceOpen, FailureReport report)
    : main_(main), workspaceOpen_(std::move(workspaceOpen)), report_(std::move(report)) {}

LiveExternalURLOpener::WorkspaceOpen LiveExternalURLOpener::opening(appkit::WorkspaceOpener& workspace) {
  return [&workspace](const std::string& url, const appkit::OpenConfiguration& configuration, appkit::OpenHandler handler) {
    workspace.open(url, configuration, std::move(handler));
  };
}

void LiveExternalURLOpener::open(const std::string& url, const std::string& operation,
                                 std::function<void(bool opened)> completion) {
  dispatch::Executor* main = &main_;
  appkit::OpenHandler handler = [main, operation, report = report_,
                                 completion = std::move(completion)](std::optional<appkit::OpenError> error) {
    if (error) {
      externalURLLogger().error(
          "External URL open failed operation=%{public}s error_type=%{public}s error_message=%{private}s",
          {operation, error->typeName, error->message});
      if (report) report(operation, PlatformError(error->typeName, error->domain, error->code, error->message));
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
