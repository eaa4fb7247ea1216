// UUIDs, written in the usual upper-case form ("E621E1F8-C36C-495A-93FC-0C247A3E6E5F").
// Code that makes identifiers takes a UuidSource, so tests can make them deterministic.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>

namespace foundation {

class Uuid {
 public:
  Uuid() = default;  // the nil UUID
  explicit Uuid(const std::array<std::uint8_t, 16>& bytes) : bytes_(bytes) {}

  // A random (version 4) UUID from the system's generator.
  static Uuid random();
  // Parses the 36-character hyphenated form in either letter case; nothing for anything else.
  static std::optional<Uuid> parse(const std::string& text);

  std::string string() const;  // upper case
  const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }
  bool isNil() const;
  bool operator==(const Uuid&) const = default;
  auto operator<=>(const Uuid&) const = default;

 private:
  std::array<std::uint8_t, 16> bytes_{};
};

class UuidSource {
 public:
  virtual ~UuidSource() = default;
  virtual Uuid next() = 0;  // callable from any thread
};

class RandomUuidSource final : public UuidSource {
 public:
  Uuid next() override { return Uuid::random(); }
};

// Version 4 UUIDs from a seeded generator: the same seed gives the same sequence.
class SeededUuidSource final : public UuidSource {
 public:
  explicit SeededUuidSource(std::uint64_t seed) : engine_(seed) {}
  Uuid next() override;

 private:
  std::mutex mutex_;
  std::mt19937_64 engine_;
};

}  // namespace foundation
