/*
 * Turns compiler type names into readable ones for States' messages and order list.
 */
#include "desktop/states.hpp"

#include <cxxabi.h>

namespace desktop {

std::string type_name(const std::type_info& type) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string out = status == 0 && demangled != nullptr ? demangled : type.name();
  // __cxa_demangle allocates with malloc; free accepts null.
  std::free(demangled);
  return out;
}

}  // namespace desktop
