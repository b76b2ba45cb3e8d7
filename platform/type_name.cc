/*
 * Turns a type_info's mangled name into readable text with the C++ ABI demangler.
 */
#include "platform/type_name.h"

#include <cxxabi.h>

#include <cstdlib>

namespace platform {

std::string DemangledName(const std::type_info& type) {
  int status = 0;
  char* name = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  if (name == nullptr) return type.name();
  std::string out(name);
  // With a null buffer the demangler allocates its result with malloc, so free releases it.
  std::free(name);
  return out;
}

}  // namespace platform
