// Which audio backend a program runs on, chosen at run time by MARLO_AUDIO_BACKEND:
//   "pulse"  the desktop sound server (pulseaudio_backend::Backend)
//   "sim"    the in-process simulated server (simaudio::Server), with one output device
// Unset or empty: the program's own default (the app: pulse; the headless runner: sim; tests
// pick explicitly). Any other value is an error. A pulse backend that cannot reach its server is
// an error too: the program fails visibly and never falls back to the simulated server.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "coreaudio/backend.h"

namespace simaudio {
class Server;
}

namespace pulseaudio_backend {

class Backend;
struct Config;

enum class BackendKind { sim, pulse };

inline constexpr const char* kBackendVariable = "MARLO_AUDIO_BACKEND";

// "pulse" or "sim", exactly; nullopt otherwise.
std::optional<BackendKind> parseBackendKind(std::string_view name);
const char* backendKindName(BackendKind kind);

struct InstalledBackend {
  BackendKind kind = BackendKind::sim;
  std::shared_ptr<ca::Backend> backend;
  std::shared_ptr<simaudio::Server> sim;  // set for sim: add sources, sinks and devices to it
  std::shared_ptr<Backend> pulse;         // set for pulse
};

// Creates the backend of `kind` and installs it (ca::installBackend). On failure nothing is
// installed and `*error` says why. The sim backend gets one output device, "simaudio-speakers"
// at 48 kHz, as its default output. `pulse` configures the pulse backend.
std::optional<InstalledBackend> installBackend(BackendKind kind, const Config& pulse, std::string* error);

// Reads MARLO_AUDIO_BACKEND (`fallback` when unset or empty) and installs that backend.
std::optional<InstalledBackend> installSelectedBackend(BackendKind fallback, const Config& pulse, std::string* error);

}  // namespace pulseaudio_backend
