// The outbox: one file per report, "<sequence>-<event id>.json", in a private folder. Names sort
// oldest first (the sequence continues from the highest one found), so reports left by earlier
// runs are sent before new ones. Files are written atomically with mode 0600; anything else in
// the folder is ignored. Thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace crashreporter::detail {

inline constexpr std::size_t kMaxReportBytes = 1024 * 1024;

class Outbox {
 public:
  explicit Outbox(std::filesystem::path folder);

  const std::filesystem::path& folder() const { return folder_; }
  // Writes a report, then drops the oldest ones beyond `maxFiles`. False (with the reason) when
  // the write failed.
  bool add(const std::string& eventId, std::string_view json, std::size_t maxFiles, std::string* why = nullptr);
  std::vector<std::filesystem::path> files() const;  // oldest first
  void remove(const std::filesystem::path& file) const;

  static bool isReportName(std::string_view name);

 private:
  const std::filesystem::path folder_;
  std::mutex mutex_;  // one writer at a time, so pruning sees every file
  std::uint64_t nextSequence_ = 1;
};

}  // namespace crashreporter::detail
