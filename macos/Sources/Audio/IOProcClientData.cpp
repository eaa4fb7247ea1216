#include "Audio/IOProcClientData.h"

#include <mutex>
#include <utility>
#include <vector>

namespace marlo {

void keepForProcessLifetime(std::shared_ptr<const void> data) {
  static std::mutex mutex;
  // Never destroyed: nothing kept here may be freed while a stray procedure could still use it,
  // at exit included. Reachable through this static, so leak checkers do not report it.
  static auto* kept = new std::vector<std::shared_ptr<const void>>();
  std::lock_guard hold(mutex);
  kept->push_back(std::move(data));
}

}  // namespace marlo
