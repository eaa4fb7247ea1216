/*
 * Connects the popover and the context menu to the store, the URL opener and the bundle. The view
 * reads its state through inputs() and sends changes back through the same binding, so it holds no
 * reference to the store itself. The content widget owns both binding and view, and their order of
 * construction and destruction matters.
 */
#include "App/LiveStatusItemContent.h"

#include <QVBoxLayout>

#include "Support/LiveExternalLinks.h"
#include "Support/LiveOperationalDestinations.h"

namespace marlo {

// Gathers the values anew at each call, so a result is a picture of that moment and does not
// follow later store changes.
LiveMenuInputs LiveMenuStoreBinding::inputs() const {
  LiveMenuInputs in;
  in.operationalState = store_.operationalState();
  in.isEnabled = store_.isEnabled();
  in.canToggleLive = store_.canToggleLive();
  in.desiredState = store_.desiredState();
  in.snapshot = store_.snapshot();
  in.separationType = store_.separationType();
  in.mixerState = store_.mixerState();
  in.mixerControlVisibility = store_.mixerControlVisibility();
  in.hasVisibleMixerControls = store_.hasVisibleMixerControls();
  in.isPitchShiftAvailable = store_.isPitchShiftAvailable();
  in.chunkPreferenceSummary = store_.chunkPreferenceSummary();
  // Asks the opener which settings pages can be opened, and passes the answers along with the
  // state.
  in.recoveryDestinations.systemAudioSettings = opener_.canOpen(kSystemAudioSettingsURL);
  in.recoveryDestinations.soundSettings = opener_.canOpen(LiveOperationalDestinations::soundSettings);
  return in;
}

void LiveMenuStoreBinding::setEnabledByUser(bool enabled) {
  store_.setEnabled(enabled, LiveAnalyticsSessionStartReason::userToggle);
}

void LiveMenuStoreBinding::setWaitingForSettingsReturn(bool waiting) {
  // Changes one field of a copy and writes the whole value back, which keeps the other recovery
  // fields as they were.
  LiveSystemAudioPermissionRecovery recovery = store_.systemAudioPermissionRecovery();
  recovery.isWaitingForSettingsReturn = waiting;
  store_.setSystemAudioPermissionRecovery(recovery);
}

// The view takes a reference to *store_, which works because store_ is declared, and so
// initialized, before view_.
LiveStatusItemContent::LiveStatusItemContent(std::unique_ptr<LiveMenuViewStore> store, LiveDeveloperFlag developerFlag,
                                             LiveStrings strings)
    : store_(std::move(store)), view_(new LiveMenuView(*store_, std::move(developerFlag), std::move(strings), this)) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(view_);
  setFixedWidth(kLiveMenuWidth);
}

// Left to the QWidget base, the child view would be deleted only after store_ was gone, leaving it
// with a dangling reference.
LiveStatusItemContent::~LiveStatusItemContent() { delete view_; }

std::unique_ptr<LiveStatusItemContent> makeLiveStatusItemContent(LiveMenuStore& store, LiveExternalURLOpening& opener,
                                                                 LiveDeveloperFlag developerFlag, LiveStrings strings) {
  return std::make_unique<LiveStatusItemContent>(std::make_unique<LiveMenuStoreBinding>(store, opener),
                                                 std::move(developerFlag), std::move(strings));
}

LiveStatusItemContextMenu::SupportLink makeLiveSupportLink(LiveExternalURLOpening& opener, const foundation::Bundle& bundle) {
  // The closure keeps this pointer, so the bundle must outlive the returned link, as must the
  // opener captured below.
  const foundation::Bundle* info = &bundle;
  return LiveStatusItemContextMenu::SupportLink{
      [info] {
        return LiveSupportDestination::url(resolveLiveInterfaceLanguage(processPreferredLanguages()), info->infoDictionary());
      },
      [&opener](const std::string& url, const std::string& operation) { opener.open(url, operation, {}); }};
}

std::optional<std::string> liveVersionText(const foundation::Bundle& bundle) {
  return LiveAppVersion::displayText(bundle.infoDictionary());
}

}  // namespace marlo
