/*
 * Stores reports as files whose names carry the sending order. The constructor continues the
 * numbering it finds in the folder, add() writes under the next number and then prunes, and
 * files() gives the sorted list both rely on. A file whose name fails isReportName() is neither
 * counted nor pruned.
 */
#include "outbox.h"

#include <algorithm>
#include <charconv>
#include <cstdio>

#include "foundation/files.h"

namespace crashreporter::detail {
namespace {
constexpr std::size_t kSequenceDigits = 12;
constexpr std::size_t kIdDigits = 32;
}  // namespace

bool Outbox::isReportName(std::string_view name) {
  // 12 digits, a dash, 32 digits and ".json" make 50 characters; checking this first keeps the
  // indexes below in range.
  if (name.size() != kSequenceDigits + 1 + kIdDigits + 5) return false;
  for (std::size_t i = 0; i < kSequenceDigits; ++i)
    if (name[i] < '0' || name[i] > '9') return false;
  if (name[kSequenceDigits] != '-') return false;
  for (std::size_t i = kSequenceDigits + 1; i < kSequenceDigits + 1 + kIdDigits; ++i) {
    const char c = name[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return name.substr(name.size() - 5) == ".json";
}

Outbox::Outbox(std::filesystem::path folder) : folder_(std::move(folder)) {
  for (const auto& file : files()) {
    const auto name = file.filename().string();
    std::uint64_t seq = 0;
    std::from_chars(name.data(), name.data() + kSequenceDigits, seq);
    // With 41 as the highest number found, the next report gets 42.
    nextSequence_ = std::max(nextSequence_, seq + 1);
  }
}

std::vector<std::filesystem::path> Outbox::files() const {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  // An error ends the listing without throwing, so an unreadable folder looks empty.
  for (std::filesystem::directory_iterator it(folder_, ec), end; !ec && it != end; it.increment(ec)) {
    if (isReportName(it->path().filename().string())) out.push_back(it->path());
  }
  // Zero-padded numbers of equal width sort as text in numeric order.
  std::sort(out.begin(), out.end());
  return out;
}

void Outbox::remove(const std::filesystem::path& file) const {
  std::error_code ec;
  std::filesystem::remove(file, ec);
}

bool Outbox::add(const std::string& eventId, std::string_view json, std::size_t maxFiles, std::string* why) {
  std::lock_guard lock(mutex_);
  char name[kSequenceDigits + 1 + kIdDigits + 6];
  std::snprintf(name, sizeof name, "%012llu-%.32s.json",
                static_cast<unsigned long long>(nextSequence_++ % 1'000'000'000'000ull), eventId.c_str());
  if (!isReportName(name)) {
    if (why) *why = "bad event id";
    return false;
  }
  if (!foundation::writeFileAtomically(folder_ / name, json, why)) return false;
  auto all = files();
  // `all` keeps its size while files go: 12 files with a limit of 10 remove indexes 0 and 1.
  // Testing the size first keeps the subtraction from wrapping.
  for (std::size_t i = 0; all.size() > maxFiles && i < all.size() - maxFiles; ++i) remove(all[i]);
  return true;
}

}  // namespace crashreporter::detail
