// Keeping an IO procedure's client data alive while the procedure may still be called.
//
// The HAL calls a registered procedure with its client data until AudioDeviceDestroyIOProcID
// returns, or until the device it is registered on is destroyed. Whoever registers a procedure
// therefore holds its own reference to the client data, separate from any other owner, and lets
// go of it only after one of those two calls succeeded. When both failed the procedure may still
// run, so the reference is handed to keepForProcessLifetime() instead of being freed.
#pragma once

#include <memory>

namespace marlo {

// Keeps `data` until the process exits (it is never destroyed). Thread-safe.
void keepForProcessLifetime(std::shared_ptr<const void> data);

}  // namespace marlo
