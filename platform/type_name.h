#ifndef PLATFORM_TYPE_NAME_H_
#define PLATFORM_TYPE_NAME_H_

// Readable type names for "%T" and for messages that name a type.

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <vector>

namespace platform {

// The demangled name of a type as the compiler spells it; the mangled name when demangling
// fails. Thread-safe.
std::string DemangledName(const std::type_info& type);

// The name "%T" prints for T: stable, short names for the common types ("int", "std::string",
// "const char*", ...), otherwise the demangled name ("trisk::Error"). Cv-qualifiers and
// references are ignored; a char array is named as the pointer it decays to.
template <class T>
std::string TypeName() {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_array_v<U> &&
                std::is_same_v<std::remove_cv_t<std::remove_extent_t<U>>, char>) {
    return "const char*";
  } else if constexpr (std::is_same_v<U, bool>) {
    return "bool";
  } else if constexpr (std::is_same_v<U, char>) {
    return "char";
  } else if constexpr (std::is_same_v<U, signed char>) {
    return "signed char";
  } else if constexpr (std::is_same_v<U, unsigned char>) {
    return "unsigned char";
  } else if constexpr (std::is_same_v<U, short>) {
    return "short";
  } else if constexpr (std::is_same_v<U, unsigned short>) {
    return "unsigned short";
  } else if constexpr (std::is_same_v<U, int>) {
    return "int";
  } else if constexpr (std::is_same_v<U, unsigned int>) {
    return "unsigned int";
  } else if constexpr (std::is_same_v<U, long>) {
    return "long";
  } else if constexpr (std::is_same_v<U, unsigned long>) {
    return "unsigned long";
  } else if constexpr (std::is_same_v<U, long long>) {
    return "long long";
  } else if constexpr (std::is_same_v<U, unsigned long long>) {
    return "unsigned long long";
  } else if constexpr (std::is_same_v<U, float>) {
    return "float";
  } else if constexpr (std::is_same_v<U, double>) {
    return "double";
  } else if constexpr (std::is_same_v<U, long double>) {
    return "long double";
  } else if constexpr (std::is_same_v<U, std::string>) {
    return "std::string";
  } else if constexpr (std::is_same_v<U, std::string_view>) {
    return "std::string_view";
  } else if constexpr (std::is_same_v<U, const char*> || std::is_same_v<U, char*>) {
    return "const char*";
  } else if constexpr (std::is_same_v<U, std::vector<std::uint8_t>>) {
    return "std::vector<uint8_t>";
  } else if constexpr (std::is_same_v<U, std::nullptr_t>) {
    return "std::nullptr_t";
  } else {
    return DemangledName(typeid(U));
  }
}

}  // namespace platform

#endif  // PLATFORM_TYPE_NAME_H_
