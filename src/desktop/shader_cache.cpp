/*
 * Scans the environment for the user's cache settings and sets the disabling variable only if it
 * finds none.
 */
#include "desktop/shader_cache.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <string>

namespace desktop::shader_cache {

bool user_choice(std::string_view name) {
  for (const std::string_view prefix :
       {"MESA_SHADER_CACHE_", "MESA_GLSL_CACHE_", "MESA_DISK_CACHE_"}) {
    if (name.starts_with(prefix)) return true;
  }
  return false;
}

bool keep_off_disk() {
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    // kDisableVariable itself matches the first prefix, so a user's
    // "MESA_SHADER_CACHE_DISABLE=false" also counts and stays as it is.
    if (user_choice(text.substr(0, text.find('=')))) return false;
  }
  return ::setenv(std::string(kDisableVariable).c_str(), "true", 1) == 0;
}

}  // namespace desktop::shader_cache
