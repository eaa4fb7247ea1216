// The package form of a CoreML payload (little-endian):
//
//   offset 0   u32 manifestLength
//   offset 4   manifest: JSON text ending in a NUL inside these manifestLength bytes
//   then       the package's files back to back, in manifest order
//
// The manifest is a JSON array of {"path": string, "size": integer}. An entry that is not an
// object with both keys of those types claims no bytes and is skipped; every other entry claims
// the next `size` bytes. "model.mlmodel" is the definition, every other file a weight blob
// referred to by its path (a later entry with the same path replaces an earlier one).
#pragma once

#include <cstdint>

#include "ml/ml.h"

namespace sv {

struct PackageContents {
  ml::Data definition;  // views into the payload: nothing is copied
  ml::BlobMapping blobs;   // every file but the definition
};

// Returns null on success, else (in the order checked) "mlpackage manifest out of range" (under
// 4 bytes, a manifest past the end or without its NUL), "mlpackage json parse failed" (not a
// JSON array), "mlpackage is empty" (no entries, or none that qualifies), "mlpackage file out of
// range" (a negative size or one past the end of the payload), "mlpackage has no model.mlmodel".
// Never reads outside [payload, payload + length).
const char* readPackagePayload(const std::uint8_t* payload, std::uint32_t length, PackageContents& out);

}  // namespace sv
