/*
 * Splits a packaged model payload into its definition and weight blobs without copying file bytes.
 * The manifest's length bounds the JSON, and a single cursor then walks the bytes behind it, each
 * qualifying entry claiming the next stretch. The results point into the payload, so it must
 * outlive them.
 */
#include "coreml/mlpackage.h"

#include <cstring>
#include <string>

#include <nlohmann/json.hpp>

#include "coreml/coreml_errors.h"

namespace sv {

const char* readPackagePayload(const std::uint8_t* payload, std::uint32_t length, PackageContents& out) {
  // Cleared first and filled only after the last check, so a failed call leaves it empty.
  out = PackageContents{};
  if (!payload || length < 4) return err::kPackageManifestOutOfRange;
  const std::uint32_t manifestLength = static_cast<std::uint32_t>(payload[0]) | static_cast<std::uint32_t>(payload[1]) << 8 |
                                       static_cast<std::uint32_t>(payload[2]) << 16 |
                                       static_cast<std::uint32_t>(payload[3]) << 24;
  // Summed in 64 bits: a manifestLength of 0xFFFFFFFF would wrap to 3 in 32 bits and pass the
  // range check.
  const std::uint64_t filesOffset = 4 + std::uint64_t{manifestLength};
  if (filesOffset > length) return err::kPackageManifestOutOfRange;
  const auto* manifest = payload + 4;
  const auto* nul = static_cast<const std::uint8_t*>(std::memchr(manifest, 0, manifestLength));
  if (!nul) return err::kPackageManifestOutOfRange;

  const nlohmann::json entries = nlohmann::json::parse(manifest, nul, nullptr, /*allow_exceptions=*/false);
  if (!entries.is_array()) return err::kPackageJsonParseFailed;
  if (entries.empty()) return err::kPackageEmpty;

  std::uint64_t cursor = filesOffset;
  ml::BlobMapping files;
  for (const auto& entry : entries) {
    if (!entry.is_object()) continue;
    const auto path = entry.find("path");
    const auto size = entry.find("size");
    if (path == entry.end() || size == entry.end() || !path->is_string() || !size->is_number_integer()) continue;
    // A size is a count of the bytes still ahead of the cursor: negative or beyond the end of
    // the payload is refused rather than read.
    if (size->is_number_unsigned() ? false : size->get<std::int64_t>() < 0) return err::kPackageFileOutOfRange;
    const std::uint64_t bytes = size->get<std::uint64_t>();
    // cursor never exceeds length, so the subtraction cannot wrap: with length 100 and cursor 90,
    // a size of 10 is accepted and 11 refused.
    if (bytes > length - cursor) return err::kPackageFileOutOfRange;
    files[path->get<std::string>()] = ml::Data{payload + cursor, static_cast<std::size_t>(bytes)};
    cursor += bytes;
  }
  if (files.empty()) return err::kPackageEmpty;
  auto model = files.find("model.mlmodel");
  if (model == files.end()) return err::kPackageNoModel;
  out.definition = model->second;
  files.erase(model);
  out.blobs = std::move(files);
  return nullptr;
}

}  // namespace sv
