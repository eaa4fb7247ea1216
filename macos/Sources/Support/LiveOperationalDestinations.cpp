/*
 * Builds the download page's address from a host and the interface language resolved from the
 * preferred languages.
 */
#include "Support/LiveOperationalDestinations.h"

#include "Localization/LiveInterfaceLanguage.h"
#include "Support/LiveExternalLinks.h"
#include "Support/LiveSite.h"

namespace marlo {

LiveOperationalDestinations::LiveOperationalDestinations(const std::vector<std::string>& preferredLanguages,
                                                         std::string_view host)
    : latestDownload_("https://" + std::string(host) + "/" +
                      std::string(rawValue(resolveLiveInterfaceLanguage(preferredLanguages))) + "/live/download") {}

const LiveOperationalDestinations& LiveOperationalDestinations::shared() {
  // Initialized once, even when threads race for the first call; a later change of the preferred
  // languages leaves the address as it was.
  static const LiveOperationalDestinations destinations(processPreferredLanguages(), liveSiteHost());
  return destinations;
}

}  // namespace marlo
