// The places outside the application that recovery actions open.
//
// The two System Settings panes keep their addresses as they are: the store and the recovery
// actions pass them on, and this desktop's workspace refuses them with a typed error (there is
// no such settings application), which logs, reports and ends a permission-recovery wait. The
// download page is on the product's site with the interface language of its first use.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace marlo {

class LiveOperationalDestinations {
 public:
  // The screen and system audio recording privacy pane.
  static constexpr const char* systemAudioSettings =
      "x-apple.systempreferences:com.apple.settings.PrivacySecurity.extension?Privacy_ScreenCapture";
  // The sound settings.
  static constexpr const char* soundSettings = "x-apple.systempreferences:com.apple.Sound-Settings.extension";

  LiveOperationalDestinations(const std::vector<std::string>& preferredLanguages, std::string_view host);
  // Resolved from the process's preferred languages on first use, on the configured host.
  static const LiveOperationalDestinations& shared();

  // https://HOST/{en|fr|es}/live/download
  const std::string& latestDownload() const { return latestDownload_; }

 private:
  std::string latestDownload_;
};

}  // namespace marlo
