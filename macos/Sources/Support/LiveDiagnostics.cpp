#include "Support/LiveDiagnostics.h"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <chrono>
#include <utility>

#include "Support/LiveSnapshotJson.h"
#include "foundation/files.h"
#include "foundation/process_info.h"

namespace marlo {
namespace {

// Whole seconds and the fraction apart: nanoseconds since 1970 need more bits than a double
// has, so dividing them at once would blur the fraction.
double secondsSince1970(foundation::WallTime time) {
  constexpr std::int64_t kNanosecondsPerSecond = 1'000'000'000;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
  auto seconds = ns / kNanosecondsPerSecond;
  auto fraction = ns % kNanosecondsPerSecond;
  if (fraction < 0) {
    fraction += kNanosecondsPerSecond;
    seconds -= 1;
  }
  return static_cast<double>(seconds) + static_cast<double>(fraction) / 1e9;
}

}  // namespace

LiveDiagnostics::LiveDiagnostics(bool enabled) : LiveDiagnostics(enabled, Environment()) {}

LiveDiagnostics::LiveDiagnostics(bool enabled, Environment environment)
    : enabled_(enabled), environment_(std::move(environment)) {
  if (!environment_.applicationSupportFolder)
    environment_.applicationSupportFolder = [] { return foundation::xdgBaseFolder(foundation::XdgBase::data); };
  if (!environment_.temporaryFolder) environment_.temporaryFolder = [] { return foundation::temporaryFolder(); };
  if (!environment_.clock) environment_.clock = &foundation::systemWallClock();
  if (!environment_.owner) environment_.owner = ::geteuid();
}

const LiveDiagnostics& LiveDiagnostics::shared() {
  // Leaked on purpose: the engine may publish while static destructors run.
  static const auto* diagnostics = new LiveDiagnostics(isRequested(foundation::ProcessInfo::current().arguments()));
  return *diagnostics;
}

bool LiveDiagnostics::isRequested(const std::vector<std::string>& arguments) {
  return std::find(arguments.begin(), arguments.end(), kArgument) != arguments.end();
}

std::filesystem::path LiveDiagnostics::baseFolder() const {
  if (auto folder = environment_.applicationSupportFolder()) return *folder;
  return environment_.temporaryFolder();
}

std::filesystem::path LiveDiagnostics::statusURL() const { return baseFolder() / kFolderName / kFileName; }

void LiveDiagnostics::write(const LiveSnapshot& snapshot) const noexcept {
  if (!enabled_) return;
  try {
    const double timestamp = secondsSince1970(environment_.clock->now());
    const auto folder = foundation::makePrivateFolder(baseFolder(), kFolderName, *environment_.owner, nullptr);
    if (!folder) return;
    const auto json = encodeLiveSnapshotJson(snapshot, LiveSnapshotFields::diagnosticsRecord,
                                             LiveJsonLayout::pretty, timestamp);
    if (!json) return;
    foundation::writeFileAtomically(*folder / kFileName, *json + "\n");
  } catch (...) {
    // Diagnostics are best effort; the previous file stays.
  }
}

}  // namespace marlo
