#include "Engine/LiveSessionHandle.h"

#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "Models/LiveError.h"
#include "foundation/text.h"

namespace marlo {
namespace {

// Only an inability to keep up in real time is the machine's capacity. The adapter's
// "Sonarvelle calibration ..." failures (inference failed, invalid or missing output) are faults
// of the model and must not tell the user the machine is too slow.
LiveError creationError(std::string text) {
  if (foundation::containsCaseInsensitive(text, "realtime") || foundation::containsCaseInsensitive(text, "real-time"))
    return LiveError::presentation(LiveFailureCode::performanceIncompatible, std::move(text));
  return LiveError::message(std::move(text));
}

}  // namespace

LiveSessionHandle::LiveSessionHandle(const DeveloperConfiguration& configuration, const LiveModelProfile& profile,
                                     LiveChunkMode startingChunkMode, std::uint32_t sampleRate,
                                     std::uint32_t renderQuantumFrames, const LiveSessionCalls& calls)
    : calls_(calls), sampleRate_(sampleRate) {
  const std::filesystem::path model = configuration.modelURL(profile);
  std::error_code ignored;
  if (!std::filesystem::exists(model, ignored)) {
    // Where it was looked for: a root redirected (or not) by a ".env" is otherwise invisible.
    std::string searched;
    for (const auto& path : configuration.modelSearchPaths(profile))
      searched += (searched.empty() ? "" : ", ") + path.string();
    throw LiveError::message("Sonarvelle model is missing: " + profile.filename + " (searched " + searched + ")");
  }

  auto output = std::make_shared<LiveNativeStemOutput>();
  std::vector<char> error(kErrorBufferSize, '\0');
  // Owned copies: every text of the configuration stays valid until creation returns.
  const std::string modelId = profile.id;
  const std::string modelPath = model.string();
  const std::string chunkMode(rawValue(startingChunkMode));
  const LiveSessionConfig config{modelId.c_str(), separationTypeCode(profile.separationType), modelPath.c_str(),
                                 chunkMode.c_str(), sampleRate, kChannels, renderQuantumFrames};
  LiveSession* session = calls_.createCalibrated(&config, error.data(), error.size());
  if (session == nullptr)
    throw creationError(foundation::replacingInvalidUtf8(std::string_view(error.data(), strnlen(error.data(), error.size()))));

  // The core hands the output's address back to the callbacks without holding it; this handle's
  // reference keeps it alive until the session is gone. The core delivers generation 1 during
  // this call, before the output has a session to report to.
  const LiveNativeStemOutputCallbacks callbacks = output->callbacks();
  if (!calls_.enableNativeStemOutput(session, &callbacks)) {
    calls_.destroy(session);
    throw LiveError::message("Unable to configure native macOS stem output");
  }
  output->attach(session, calls_);
  raw_ = session;
  nativeOutput_ = std::move(output);
}

LiveSessionHandle::~LiveSessionHandle() {
  calls_.destroy(raw_);
  nativeOutput_.reset();
}

SharedLiveSessionSnapshot LiveSessionHandle::snapshot() const {
  const LiveSessionSnapshot s = calls_.snapshot(raw_);
  return SharedLiveSessionSnapshot::from(s, calls_.failureTrigger(raw_));
}

}  // namespace marlo
