// An adapter handle that destroys its adapter, for the adapter's tests.
#pragma once

#include <MarloLiveCore.h>

#include <memory>

struct AdapterDeleter {
  void operator()(SonarvelleLiveAdapter* a) const { sonarvelle_live_destroy(a); }
};
using AdapterPtr = std::unique_ptr<SonarvelleLiveAdapter, AdapterDeleter>;
