/*
 * Builds and reads string arrays held as Values, names the kinds, and looks up dictionary entries
 * without copying them.
 */
#include "foundation/value.h"

namespace foundation {

Value::Value(const std::vector<std::string>& strings) : v_(Array(strings.begin(), strings.end())) {}

// All or nothing: one element that is not a string makes the whole result empty, while an empty
// array gives an empty vector.
std::optional<std::vector<std::string>> Value::asStringArray() const {
  const Array* a = asArray();
  if (a == nullptr) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(a->size());
  for (const Value& v : *a) {
    const std::string* s = v.asString();
    if (s == nullptr) return std::nullopt;
    out.push_back(*s);
  }
  return out;
}

const char* kindName(Value::Kind kind) noexcept {
  switch (kind) {
    case Value::Kind::string: return "string";
    case Value::Kind::boolean: return "boolean";
    case Value::Kind::integer: return "integer";
    case Value::Kind::real: return "real";
    case Value::Kind::date: return "date";
    case Value::Kind::data: return "data";
    case Value::Kind::array: return "array";
    case Value::Kind::dictionary: return "dictionary";
  }
  return "unknown";
}

// The pointer refers to the entry inside the dictionary, so it must not outlive that entry. A null
// dictionary counts as one without the key.
const Value* find(const Dictionary* dict, const std::string& key) {
  if (dict == nullptr) return nullptr;
  auto it = dict->find(key);
  return it == dict->end() ? nullptr : &it->second;
}

}  // namespace foundation
