// The errors the live engine handles.
//
// LiveError is what the audio layers, the session bridge and the engine raise; its description
// is an English literal shown in the snapshot's errorMessage and logs. PlatformError is any other
// error that reaches the engine (an av::Error from the audio engine layer, a failed read of a
// ".env" file, an unexpected exception), kept with its type name, domain, code and description.
// LiveEngineError is the one value the engine, LivePresentationFailureCode::resolve, telemetry
// and logs take: one of the two.
//
// LiveError and PlatformError derive from std::exception so layers below the engine can throw
// them; the engine catches at the edge of each step with LiveEngineError::fromCurrentException().
// A cancelled step is no error: it returns early and raises nothing.
#pragma once

#include <concepts>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "Localization/LiveFailureCode.h"
#include "foundation/type_name.h"

namespace marlo {

class LiveError : public std::exception {
 public:
  // The text is the description.
  struct Message {
    std::string text;
    bool operator==(const Message&) const = default;
  };
  // The code decides the failure code directly; the text is the description.
  struct Presentation {
    LiveFailureCode code = LiveFailureCode::unknown;
    std::string text;
    bool operator==(const Presentation&) const = default;
  };
  // A failed Core Audio call: its name and signed status.
  struct CoreAudio {
    std::string operation;
    std::int32_t status = 0;
    bool operator==(const CoreAudio&) const = default;
  };
  // The output stopped calling back; the text is the description.
  struct RouteStalled {
    std::string text;
    bool operator==(const RouteStalled&) const = default;
  };
  using Payload = std::variant<Message, Presentation, CoreAudio, RouteStalled>;

  static LiveError message(std::string text) { return LiveError(Message{std::move(text)}); }
  static LiveError presentation(LiveFailureCode code, std::string text) {
    return LiveError(Presentation{code, std::move(text)});
  }
  static LiveError coreAudio(std::string operation, std::int32_t status) {
    return LiveError(CoreAudio{std::move(operation), status});
  }
  static LiveError routeStalled(std::string text) { return LiveError(RouteStalled{std::move(text)}); }

  explicit LiveError(Payload payload);

  const Payload& payload() const { return payload_; }
  template <class Case>
  const Case* as() const {
    return std::get_if<Case>(&payload_);
  }

  // The text for message, presentation and routeStalled; for coreAudio the operation, then
  // " failed with CoreAudio status ", then the status as a signed decimal.
  const std::string& description() const { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }

  bool operator==(const LiveError& other) const { return payload_ == other.payload_; }

 private:
  Payload payload_;
  std::string description_;
};

// The type name telemetry reports for a LiveError.
inline constexpr std::string_view kLiveErrorTypeName = "MarloLiveMacOS.LiveError";

class PlatformError : public std::exception {
 public:
  PlatformError(std::string typeName, std::string domain, std::int64_t code, std::string description);

  // An error value of the platform layers that carries a domain, a code and a localized
  // description (av::Error).
  template <class E>
    requires requires(const E& e) {
      { e.domain } -> std::convertible_to<std::string>;
      { e.code } -> std::convertible_to<std::int64_t>;
      { e.localizedDescription } -> std::convertible_to<std::string>;
    }
  static PlatformError from(const E& error) {
    return PlatformError(foundation::typeNameOf<E>(), error.domain, static_cast<std::int64_t>(error.code),
                         error.localizedDescription);
  }
  // Any other exception: its dynamic type's name and its message, with an empty domain and 0.
  static PlatformError fromException(const std::exception& error);

  const std::string& typeName() const { return typeName_; }
  const std::string& domain() const { return domain_; }
  std::int64_t code() const { return code_; }
  const std::string& description() const { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }

  bool operator==(const PlatformError& other) const {
    return typeName_ == other.typeName_ && domain_ == other.domain_ && code_ == other.code_ &&
           description_ == other.description_;
  }

 private:
  std::string typeName_;
  std::string domain_;
  std::int64_t code_;
  std::string description_;
};

class LiveEngineError {
 public:
  LiveEngineError(LiveError error) : value_(std::move(error)) {}          // NOLINT: implicit by design
  LiveEngineError(PlatformError error) : value_(std::move(error)) {}      // NOLINT: implicit by design

  // Call inside a catch block: the exception in flight as an engine error (a LiveError or
  // PlatformError as itself, any other std::exception through PlatformError::fromException,
  // anything else as a PlatformError of type "unknown exception").
  static LiveEngineError fromCurrentException();

  const LiveError* liveError() const { return std::get_if<LiveError>(&value_); }
  const PlatformError* platformError() const { return std::get_if<PlatformError>(&value_); }

  const std::string& description() const;
  // kLiveErrorTypeName for a LiveError, else the platform error's type name.
  std::string typeName() const;

  bool operator==(const LiveEngineError&) const = default;

 private:
  std::variant<LiveError, PlatformError> value_;
};

}  // namespace marlo
