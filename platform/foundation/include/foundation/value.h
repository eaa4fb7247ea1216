// A property-list value: what user defaults store, what a bundle's Info.plist holds and what a
// notification carries. Each value keeps its kind: an integer never reads as a real or a string,
// so code that asks for a kind gets nothing when the stored value is of another one.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace foundation {

class Value;
using Array = std::vector<Value>;
using Dictionary = std::map<std::string, Value>;
using Data = std::vector<std::uint8_t>;

// A point in time as seconds since 1 January 2001 00:00 UTC (the property-list epoch).
struct Date {
  double secondsSinceReferenceDate = 0;
  bool operator==(const Date&) const = default;
};

class Value {
 public:
  enum class Kind { string, boolean, integer, real, date, data, array, dictionary };

  Value() : v_(std::string()) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(bool b) : v_(b) {}
  Value(int i) : v_(static_cast<std::int64_t>(i)) {}
  Value(std::int64_t i) : v_(i) {}
  Value(double d) : v_(d) {}
  Value(Date d) : v_(d) {}
  Value(Data d) : v_(std::move(d)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Dictionary d) : v_(std::move(d)) {}
  Value(const std::vector<std::string>& strings);

  Kind kind() const { return static_cast<Kind>(v_.index()); }

  // Each returns null when the value is of another kind.
  const std::string* asString() const { return std::get_if<std::string>(&v_); }
  const bool* asBool() const { return std::get_if<bool>(&v_); }
  const std::int64_t* asInteger() const { return std::get_if<std::int64_t>(&v_); }
  const double* asReal() const { return std::get_if<double>(&v_); }
  const Date* asDate() const { return std::get_if<Date>(&v_); }
  const Data* asData() const { return std::get_if<Data>(&v_); }
  const Array* asArray() const { return std::get_if<Array>(&v_); }
  const Dictionary* asDictionary() const { return std::get_if<Dictionary>(&v_); }

  // An array whose elements are all strings; nothing for any other value.
  std::optional<std::vector<std::string>> asStringArray() const;

  bool operator==(const Value& other) const { return v_ == other.v_; }

 private:
  std::variant<std::string, bool, std::int64_t, double, Date, Data, Array, Dictionary> v_;
};

const char* kindName(Value::Kind kind) noexcept;

// Looks `key` up in `dict` (which may be null); null when absent.
const Value* find(const Dictionary* dict, const std::string& key);

}  // namespace foundation
