// The application's updater: the standard updater controller over this build's feed (none in the
// shipped Info.plist, so a NullUpdater unless a packager sets the feed keys), with the Qt message
// boxes in the interface language as its user interface.
#pragma once

#include <string>

#include "App/Update/LiveUpdateController.h"
#include "Localization/LiveStrings.h"
#include "foundation/value.h"
#include "updater/feed_updater.h"
#include "updater/qt_user_driver.h"

namespace marlo {

// The message boxes' texts from the string tables.
updater::UserDriverTexts liveUpdateUserDriverTexts(const LiveStrings& strings);

// What LiveUpdateController makes on first use. `info` (the main bundle's information
// dictionary, may be null) is read when the controller is made; `openReleasePage` opens a page in
// the browser (the workspace opener); `mainExecutor` outlives the controller.
LiveUpdateController::ControllerFactory liveStandardUpdaterFactory(const foundation::Dictionary* info,
                                                                   LiveStrings strings,
                                                                   updater::FeedUpdater::OpenReleasePage openReleasePage,
                                                                   dispatch::Executor& mainExecutor);

}  // namespace marlo
