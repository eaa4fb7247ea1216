// Readable type names for error reports ("av::Error", not "N2av5ErrorE").
#pragma once

#include <string>
#include <typeinfo>

namespace foundation {

// The demangled name of `type`; the mangled name when demangling fails.
std::string demangledTypeName(const std::type_info& type);

template <class T>
std::string typeNameOf() {
  return demangledTypeName(typeid(T));
}

// The dynamic type of `value` (for a polymorphic type, the most derived one).
template <class T>
std::string dynamicTypeNameOf(const T& value) {
  return demangledTypeName(typeid(value));
}

}  // namespace foundation
