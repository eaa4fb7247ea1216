// A workspace opener that opens nothing and keeps every address it was given.
#pragma once

#include <string>
#include <vector>

#include "appkit/workspace_opener.h"

namespace marlo {

class RecordingWorkspaceOpener final : public appkit::WorkspaceOpener {
 public:
  void open(const std::string& url, const appkit::OpenConfiguration&, appkit::OpenHandler handler) override {
    opened.push_back(url);
    handlers.push_back(std::move(handler));
  }
  std::vector<std::string> opened;
  std::vector<appkit::OpenHandler> handlers;
};

}  // namespace marlo
