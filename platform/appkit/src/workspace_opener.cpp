#include "appkit/workspace_opener.h"

#include <algorithm>
#include <cctype>
#include <string_view>

namespace appkit {

namespace {

OpenError workspaceError(WorkspaceErrorCode code, std::string message) {
  return OpenError{kWorkspaceErrorDomain, static_cast<std::int64_t>(code), kWorkspaceErrorTypeName, std::move(message)};
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

std::optional<OpenError> validateOpenableURL(const std::string& url) {
  const std::string_view text(url);
  const auto colon = text.find(':');
  const std::string_view scheme = colon == std::string_view::npos ? std::string_view() : text.substr(0, colon);
  if (equalsIgnoringCase(scheme, kSystemSettingsScheme)) {
    return workspaceError(WorkspaceErrorCode::unsupportedDestination,
                          "This desktop has no handler for System Settings panes: " + url);
  }
  if (!equalsIgnoringCase(scheme, "https")) {
    return workspaceError(WorkspaceErrorCode::unsupportedScheme, "Only https addresses are opened: " + url);
  }
  // The address is handed to another program as one argument, so spaces or shell characters
  // are only data; control bytes (a line break that splits a log line, say) and an empty host
  // are refused.
  const bool clean = std::none_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
  });
  const std::string_view rest = text.substr(colon + 1);
  const bool hasHost = rest.size() > 2 && rest.substr(0, 2) == "//" && rest[2] != '/' && rest[2] != '?' && rest[2] != '#';
  if (!clean || !hasHost) {
    return workspaceError(WorkspaceErrorCode::malformedAddress, "Not a well-formed https address: " + url);
  }
  return std::nullopt;
}

bool WorkspaceOpener::canOpen(const std::string& url) const { return !validateOpenableURL(url).has_value(); }

}  // namespace appkit
