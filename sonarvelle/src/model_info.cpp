/*
 * Turns the description's JSON text into a ModelInfo and decides whether its numbers are usable.
 * The two steps have a fixed order: parseModelDescription checks required keys and JSON types and
 * fills in defaults, then modelInfoWithinLimits checks the ranges. A successful parse therefore
 * promises nothing about size, and a zero chunk or a huge shape still passes it. The element
 * counts link the two, multiplying the shapes that parsing stored.
 */
#include "model_info.h"

#include <nlohmann/json.hpp>
#include <optional>

namespace sv {
namespace {

using json = nlohmann::json;

// Only JSON integers count; the stored value is the integer's low 32 bits as unsigned.
std::optional<unsigned> integerKey(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  if (it->is_number_unsigned()) return static_cast<unsigned>(it->get<std::uint64_t>());
  // Going through 64 bits, -1 comes out as 4294967295, so a negative chunkSize is refused by the
  // upper limit rather than by a sign test.
  if (it->is_number_integer()) return static_cast<unsigned>(static_cast<std::uint64_t>(it->get<std::int64_t>()));
  return std::nullopt;
}

// An absent key or a value that is not an integer, JSON true included, leaves the flag as it was.
void readFlag(const json& object, const char* key, bool& flag) {
  if (auto v = integerKey(object, key)) flag = *v != 0;
}

}  // namespace

std::uint64_t ModelInfo::inputElementCount() const {
  std::uint64_t n = 1;
  for (unsigned d : inputShape) n *= d;
  return n;
}

std::uint64_t ModelInfo::outputElementCount() const {
  std::uint64_t n = 1;
  for (unsigned d : outputShape) n *= d;
  return n;
}

bool parseModelDescription(std::string_view text, ModelInfo& info) {
  info = ModelInfo{};
  json doc = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false, /*ignore_comments=*/false);
  if (doc.is_discarded() || !doc.is_object()) return false;
  auto channels = integerKey(doc, "numChannels");
  auto chunk = integerKey(doc, "chunkSize");
  auto rate = integerKey(doc, "samplerate");
  auto stems = doc.find("stemNames");
  if (!channels || !chunk || !rate || stems == doc.end() || !stems->is_array()) return false;
  // Names beyond the 16 slots, or entries that are not strings, make the description unusable.
  if (stems->size() > kMaxStems) return false;
  for (const json& name : *stems) {
    if (!name.is_string()) return false;
  }

  info.numChannels = *channels;
  info.stemCount = static_cast<unsigned>(stems->size());
  info.chunkSize = *chunk;
  // The default is a sixteenth of the chunk, so 4096 gives 256; an integer "overlapLen" further
  // down replaces it.
  info.overlapLen = *chunk >> 4;
  info.samplerate = *rate;
  for (unsigned i = 0; i < info.stemCount; ++i) info.stemNames[i] = (*stems)[i].get<std::string>();

  info.inputShape = {1, 2 * info.numChannels, 128, 2049};
  info.outputShape = {info.stemCount, 2 * info.numChannels, 128, 2049};
  // Both shapes change together, because stftFrames() reads only inputShape while
  // outputElementCount() multiplies outputShape.
  if (auto frames = integerKey(doc, "stftFrames")) info.inputShape[2] = info.outputShape[2] = *frames;
  if (auto bins = integerKey(doc, "numBins")) info.inputShape[3] = info.outputShape[3] = *bins;

  readFlag(doc, "fp16", info.fp16);
  readFlag(doc, "MLPackage", info.mlPackage);
  if (auto overlap = integerKey(doc, "overlapLen")) info.overlapLen = *overlap;
  if (auto date = integerKey(doc, "exportDate")) {
    info.hasExportDate = true;
    info.exportDate = *date;
    info.extraLength = *date - 1995u;  // checked against 1995 by modelInfoWithinLimits
  }
  readFlag(doc, "normalized", info.normalized);
  readFlag(doc, "complexdim", info.complexdim);
  if (auto memory = integerKey(doc, "memoryStateSize")) info.memoryStateSize = *memory;
  return info.numChannels != 0;
}

bool modelInfoWithinLimits(const ModelInfo& info) {
  const std::uint64_t c = info.numChannels, s = info.stemCount, n = info.chunkSize;
  if (c == 0 || c > kMaxChannels || s == 0 || s > kMaxStems) return false;
  // An overlap equal to the chunk would leave a hop of zero, and SeparatorCore::process divides by
  // the hop.
  if (n == 0 || n > kMaxChunkSize || info.overlapLen >= n) return false;
  if (info.samplerate == 0 || info.samplerate > kMaxSampleRate) return false;
  if (info.stftFrames() == 0 || info.stftFrames() > kMaxStftFrames) return false;
  if (info.numBins() < 2 || info.numBins() > kMaxNumBins) return false;
  if (info.memoryStateSize > kMaxMemoryStateSize) return false;
  if (info.hasExportDate && info.exportDate < 1995u) return false;
  // Tensors and the per-chunk stem buffer (one residual stem more than the model's).
  if (info.inputElementCount() > kMaxTensorElements || info.outputElementCount() > kMaxTensorElements) return false;
  // The bounds above keep this 64-bit product at or below 2^22 * 17 * 16, so it cannot wrap. The
  // largest chunk with 4 stems and 2 channels gives 41943040 and passes; with 16 of each it is
  // refused.
  if (n * (s + 1) * c > kMaxTensorElements) return false;
  return true;
}

}  // namespace sv
