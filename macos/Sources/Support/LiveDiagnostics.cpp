#include "Support/LiveDiagnostics.h"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <chrono>
#include <condition_variable>
#include <mutex>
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

// The writer's state, shared with the write in flight so that it may outlive its owner.
struct LiveDiagnostics::Writer : std::enable_shared_from_this<Writer> {
  explicit Writer(Environment e) : environment(std::move(e)) {}

  const Environment environment;

  std::mutex mutex;
  std::condition_variable idle;
  std::optional<LiveSnapshot> pending;  // the newest snapshot not yet written
  bool writing = false;                 // a drain is queued or running

  std::filesystem::path baseFolder() const {
    if (auto folder = environment.applicationSupportFolder()) return *folder;
    return environment.temporaryFolder();
  }

  void hand(const LiveSnapshot& snapshot) {
    {
      std::lock_guard lock(mutex);
      pending = snapshot;
      if (writing) return;  // the drain in flight takes it next
      writing = true;
    }
    try {
      environment.runner->run("com.marlo.live.diagnostics", dispatch::Priority::utility,
                              [self = shared_from_this()] { self->drain(); });
    } catch (...) {
      // No writer to run it: this snapshot is skipped and the next one tries again.
      std::lock_guard lock(mutex);
      pending.reset();
      writing = false;
      idle.notify_all();
    }
  }

  // Writes the newest snapshot until none is waiting.
  void drain() {
    for (;;) {
      std::optional<LiveSnapshot> snapshot;
      {
        std::lock_guard lock(mutex);
        if (!pending) {
          writing = false;
          idle.notify_all();
          return;
        }
        snapshot = std::move(pending);
        pending.reset();
      }
      writeNow(*snapshot);
    }
  }

  void writeNow(const LiveSnapshot& snapshot) const noexcept {
    try {
      const double timestamp = secondsSince1970(environment.clock->now());
      const auto folder = foundation::makePrivateFolder(baseFolder(), kFolderName, *environment.owner, nullptr);
      if (!folder) return;
      const auto json = encodeLiveSnapshotJson(snapshot, LiveSnapshotFields::diagnosticsRecord,
                                               LiveJsonLayout::pretty, timestamp);
      if (!json) return;
      environment.writeFile(*folder / kFileName, *json + "\n");
    } catch (...) {
      // Diagnostics are best effort; the previous file stays.
    }
  }
};

LiveDiagnostics::LiveDiagnostics(bool enabled) : LiveDiagnostics(enabled, Environment()) {}

LiveDiagnostics::LiveDiagnostics(bool enabled, Environment environment) : enabled_(enabled) {
  if (!environment.applicationSupportFolder)
    environment.applicationSupportFolder = [] { return foundation::xdgBaseFolder(foundation::XdgBase::data); };
  if (!environment.temporaryFolder) environment.temporaryFolder = [] { return foundation::temporaryFolder(); };
  if (!environment.clock) environment.clock = &foundation::systemWallClock();
  if (!environment.owner) environment.owner = ::geteuid();
  if (!environment.writeFile) {
    environment.writeFile = [](const std::filesystem::path& target, const std::string& data) {
      return foundation::writeFileAtomically(target, data);
    };
  }
  if (!environment.runner && enabled) environment.runner = std::make_shared<dispatch::BackgroundRunner>();
  writer_ = std::make_shared<Writer>(std::move(environment));
}

const LiveDiagnostics& LiveDiagnostics::shared() {
  // Leaked on purpose: the engine may publish while static destructors run.
  static const auto* diagnostics = new LiveDiagnostics(isRequested(foundation::ProcessInfo::current().arguments()));
  return *diagnostics;
}

bool LiveDiagnostics::isRequested(const std::vector<std::string>& arguments) {
  return std::find(arguments.begin(), arguments.end(), kArgument) != arguments.end();
}

std::filesystem::path LiveDiagnostics::statusURL() const { return writer_->baseFolder() / kFolderName / kFileName; }

void LiveDiagnostics::write(const LiveSnapshot& snapshot) const noexcept {
  if (!enabled_) return;
  try {
    writer_->hand(snapshot);
  } catch (...) {
    // Diagnostics are best effort: a snapshot that cannot be copied is skipped.
  }
}

bool LiveDiagnostics::flush(std::chrono::milliseconds timeout) const noexcept {
  std::unique_lock lock(writer_->mutex);
  return writer_->idle.wait_for(lock, timeout, [this] { return !writer_->writing; });
}

}  // namespace marlo
