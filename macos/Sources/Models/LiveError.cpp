/*
 * Gives each live error its description once, at construction, and folds whatever exception is in
 * flight into the one error value the engine handles. Both accessors at the end ask for a
 * LiveError first; if there is none, the variant must hold a PlatformError.
 */
#include "Models/LiveError.h"

namespace marlo {

namespace {

// Each payload case needs its own overload, or std::visit does not compile. Operation "start" with
// status -1 gives "start failed with CoreAudio status -1".
std::string describe(const LiveError::Payload& payload) {
  struct Visitor {
    std::string operator()(const LiveError::Message& m) const { return m.text; }
    std::string operator()(const LiveError::Presentation& p) const { return p.text; }
    std::string operator()(const LiveError::CoreAudio& c) const {
      return c.operation + " failed with CoreAudio status " + std::to_string(c.status);
    }
    std::string operator()(const LiveError::RouteStalled& r) const { return r.text; }
  };
  return std::visit(Visitor{}, payload);
}

}  // namespace

// describe() reads the member, not the moved-from parameter; this works because payload_ is
// declared before description_.
LiveError::LiveError(Payload payload) : payload_(std::move(payload)), description_(describe(payload_)) {}

PlatformError::PlatformError(std::string typeName, std::string domain, std::int64_t code, std::string description)
    : typeName_(std::move(typeName)), domain_(std::move(domain)), code_(code), description_(std::move(description)) {}

PlatformError PlatformError::fromException(const std::exception& error) {
  return PlatformError(foundation::dynamicTypeNameOf(error), std::string(), 0, error.what());
}

LiveEngineError LiveEngineError::fromCurrentException() {
  try {
    // Rethrows the exception being handled; with none in flight this ends in std::terminate. The
    // two own types are caught before their base std::exception, which would otherwise take them.
    throw;
  } catch (const LiveError& e) {
    return e;
  } catch (const PlatformError& e) {
    return e;
  } catch (const std::exception& e) {
    return PlatformError::fromException(e);
  } catch (...) {
    return PlatformError("unknown exception", std::string(), 0, "An unknown error occurred");
  }
}

const std::string& LiveEngineError::description() const {
  if (const auto* e = liveError()) return e->description();
  return std::get<PlatformError>(value_).description();
}

std::string LiveEngineError::typeName() const {
  if (liveError() != nullptr) return std::string(kLiveErrorTypeName);
  return std::get<PlatformError>(value_).typeName();
}

}  // namespace marlo
