/*
 * Settles which audio backend serves the process and hands it to the ca layer.
 * installSelectedBackend() picks the kind from the environment variable or the caller's fallback,
 * then goes through installBackend(), which creates the backend, registers it and returns it. When
 * a choice or creation fails, nothing is registered and the reason is left in `error`.
 */
#include "pulseaudio_backend/selection.h"

#include <cstdlib>

#include "pulseaudio_backend/backend.h"
#include "simaudio/server.h"

namespace pulseaudio_backend {

std::optional<BackendKind> parseBackendKind(std::string_view name) {
  if (name == "pulse") return BackendKind::pulse;
  if (name == "sim") return BackendKind::sim;
  return std::nullopt;
}

const char* backendKindName(BackendKind kind) { return kind == BackendKind::pulse ? "pulse" : "sim"; }

std::optional<InstalledBackend> installBackend(BackendKind kind, const Config& pulse, std::string* error) {
  std::string ignored;
  // With a null `error` the messages go to this local, so the code below can write without
  // checking.
  if (!error) error = &ignored;
  InstalledBackend b;
  b.kind = kind;
  if (kind == BackendKind::pulse) {
    std::string why;
    b.pulse = Backend::create(pulse, &why);
    if (!b.pulse) {
      *error = "the pulse audio backend is unavailable: " + why;
      return std::nullopt;
    }
    b.backend = b.pulse;
  } else {
    b.sim = simaudio::Server::create();
    simaudio::OutputDeviceSpec speakers;
    speakers.uid = "simaudio-speakers";
    speakers.name = "Simulated Speakers";
    b.sim->addOutputDevice(speakers);
    b.backend = b.sim;
  }
  ca::installBackend(b.backend);
  return b;
}

std::optional<InstalledBackend> installSelectedBackend(BackendKind fallback, const Config& pulse, std::string* error) {
  std::string ignored;
  if (!error) error = &ignored;
  const char* value = std::getenv(kBackendVariable);
  BackendKind kind = fallback;
  // Unset and empty both mean the fallback; an unknown name is refused instead of quietly running
  // another backend.
  if (value && *value) {
    auto parsed = parseBackendKind(value);
    if (!parsed) {
      *error = std::string(kBackendVariable) + " must be \"pulse\" or \"sim\", not \"" + value + "\"";
      return std::nullopt;
    }
    kind = *parsed;
  }
  return installBackend(kind, pulse, error);
}

}  // namespace pulseaudio_backend
