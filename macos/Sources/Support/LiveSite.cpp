/*
 * Turns the host build setting into a compile-time constant, checked during compilation, and hands
 * it out.
 */
#include "Support/LiveSite.h"

#ifndef MARLO_LIVE_SITE_HOST
#error "MARLO_LIVE_SITE_HOST is set by the build (macos/Sources/Support/CMakeLists.txt)"
#endif

namespace marlo {

namespace {
constexpr std::string_view kConfiguredHost = MARLO_LIVE_SITE_HOST;
static_assert(isPlainHostName(kConfiguredHost), "MARLO_LIVE_SITE_HOST must be a plain host name");
}  // namespace

// The view refers to a string literal, so it stays valid throughout.
std::string_view liveSiteHost() { return kConfiguredHost; }

}  // namespace marlo
