/*
 * Returns a function-local static by reference, so even concurrent first calls construct and share
 * a single factory.
 */
#include "Audio/LivePitchShift.h"

namespace marlo {

const LivePitchShiftProviderFactoryRef& LivePitchShiftProviders::active() {
  static const LivePitchShiftProviderFactoryRef factory = std::make_shared<const UnavailableLivePitchShiftProviderFactory>();
  return factory;
}

}  // namespace marlo
