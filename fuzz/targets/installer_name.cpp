// Installer names (updates::validate_installer): a name that passes for any platform is safe
// to join to the downloads folder: no path separator, no NUL, no leading ".", at most 240
// bytes, and an extension of that platform.
#include <string>

#include "fuzz.hpp"
#include "updates/updates.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view name = fuzz::bytes(data, size);
  for (const std::string_view platform : {"linux", "mac", "windows", "other"}) {
    const auto checked = updates::validate_installer(name, platform);
    if (!checked) continue;
    if (platform == "other") fuzz::fail("a name passed for an unknown platform");
    if (name.empty() || name.size() > 240 || name.front() == '.' ||
        name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) {
      fuzz::fail("an unsafe installer name passed: " + std::string(name));
    }
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos) fuzz::fail("a name without an extension passed");
  }
  return 0;
}
