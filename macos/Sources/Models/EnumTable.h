// One table per enumeration: its cases in their fixed order with their texts, from which
// allCases(), rawValue(), fromRawValue() and position() are derived.
//
// Each enumeration specialises EnumTraits next to its declaration:
//
//   template <> struct EnumTraits<LivePhase> {
//     static constexpr bool hasRawValues = true;
//     static constexpr std::array cases{EnumCase{LivePhase::off, "off"}, ...};
//   };
//   static_assert(enumTableIsInOrder<LivePhase>());
//
// With hasRawValues the text is the case's raw value: what is persisted, logged and sent, and
// what fromRawValue() matches exactly (case-sensitive, no trimming). Without it the text is only
// the case name for printing, and there is no conversion from text. The order of the table is
// the order of the enumeration's declaration (checked by enumTableIsInOrder), so position() is
// the case's index in allCases(). Everything here is constexpr and allocates nothing.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <optional>
#include <string_view>

namespace marlo {

template <class E>
struct EnumCase {
  E value;
  std::string_view name;
};
template <class E>
EnumCase(E, const char*) -> EnumCase<E>;

template <class E>
struct EnumTraits;

template <class E>
concept TabledEnum = requires {
  EnumTraits<E>::cases;
  { EnumTraits<E>::hasRawValues } -> std::convertible_to<bool>;
};

template <class E>
concept RawValueEnum = TabledEnum<E> && EnumTraits<E>::hasRawValues;

template <TabledEnum E>
inline constexpr std::size_t caseCount = EnumTraits<E>::cases.size();

// The cases in their fixed order.
template <TabledEnum E>
constexpr std::array<E, caseCount<E>> allCases() {
  std::array<E, caseCount<E>> out{};
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = EnumTraits<E>::cases[i].value;
  return out;
}

// The case's index in allCases().
template <TabledEnum E>
constexpr std::size_t position(E value) {
  return static_cast<std::size_t>(value);
}

// The case's text: its raw value, or its name for an enumeration without raw values.
template <TabledEnum E>
constexpr std::string_view caseName(E value) {
  const auto i = position(value);
  return i < caseCount<E> ? EnumTraits<E>::cases[i].name : std::string_view();
}

template <RawValueEnum E>
constexpr std::string_view rawValue(E value) {
  return caseName(value);
}

// The case whose raw value is exactly `text`; nothing for any other text.
template <RawValueEnum E>
constexpr std::optional<E> fromRawValue(std::string_view text) {
  for (const auto& c : EnumTraits<E>::cases)
    if (c.name == text) return c.value;
  return std::nullopt;
}

// True when the table lists every case once, in declaration order starting at 0.
template <TabledEnum E>
constexpr bool enumTableIsInOrder() {
  const auto& cases = EnumTraits<E>::cases;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    if (static_cast<std::size_t>(cases[i].value) != i || cases[i].name.empty()) return false;
    for (std::size_t j = 0; j < i; ++j)
      if (cases[j].name == cases[i].name) return false;
  }
  return true;
}

}  // namespace marlo
