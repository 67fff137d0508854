// The test process's own memory, as the kernel counts it: resident size now and its peak.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>

namespace test_support {

// A "Vm…:" line of /proc/self/status in bytes; 0 when it is missing.
inline std::uint64_t status_bytes(std::string_view field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::stoull(line.substr(field.size() + 1)) * 1024;
    }
  }
  return 0;
}

inline std::uint64_t resident_bytes() { return status_bytes("VmRSS"); }
inline std::uint64_t peak_resident_bytes() { return status_bytes("VmHWM"); }

// Starts the peak over from the present resident size (writing "5" to clear_refs), so that a
// test measures the peak of its own work only. False when the kernel refuses.
inline bool reset_peak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.flush();
  return static_cast<bool>(clear);
}

inline constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

// Whether the resident size measures the program's own memory: under AddressSanitizer or
// ThreadSanitizer it also counts their shadow memory and the quarantine of freed blocks, so
// bounds on it are checked only in plain builds (what the program does is checked in all).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kResidentSizeIsOurs = false;
#else
inline constexpr bool kResidentSizeIsOurs = true;
#endif

}  // namespace test_support
