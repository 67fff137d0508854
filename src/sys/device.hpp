// What the host tells the page about the machine: the device description and a stable,
// application-specific device identifier.
//
// Nothing is cached: every call reads the system again. The calls read files under /proc and
// /sys and ask the kernel for the network interfaces, so they block briefly; run them on the
// blocking pool. Any thread.
#pragma once

#include <boost/json/object.hpp>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace sys::device {

inline constexpr std::string_view kMachineIdFile = "/etc/machine-id";
inline constexpr std::string_view kNoMachineId = "无法读取设备 UUID";
inline constexpr std::string_view kEmptyMachineId = "设备标识为空";

struct Cpu {
  std::string model;
  std::uint64_t speed = 0;  // MHz, truncated
};

// One entry per "processor" block of /proc/cpuinfo text, in order: "model name" (else
// "Model", else "Hardware" of the block, else those of the machine-wide lines that follow the
// blocks on ARM, else empty) and "cpu MHz" truncated (else 0).
std::vector<Cpu> parse_cpuinfo(std::string_view text);

// The device object, written with its keys in byte order:
//   "cpus": [{"model", "speed"}] per logical processor (/proc/cpuinfo; a missing frequency
//           is read from cpufreq's scaling_cur_freq),
//   "homedir": HOME when set and not empty, else the account's home directory, else null,
//   "hostname": the kernel's host name, or null,
//   "info": {"homedir", "username"},
//   "memers": total physical memory in bytes (the key is spelled so),
//   "networks": {<interface>: {"mac": "aa:bb:cc:dd:ee:ff"}} for every interface the kernel
//               lists ("00:00:00:00:00:00" for one without a hardware address),
//   "type": the kernel's name ("Linux"),
//   "username": USER when set and valid UTF-8, else USERNAME likewise, else "".
// Text that is not valid UTF-8 (a home directory, a host name) has its invalid bytes
// replaced by U+FFFD.
boost::json::object info();

// The device identifier: "LINUX_" followed by the first 16 bytes of
// HMAC-SHA256(key = `application_id`, message = the machine id) in the upper-case
// 8-4-4-4-12 form. The machine id is the first line of `machine_id_file` without white
// space around it; it never leaves this function. Fails with kNoMachineId when the file
// cannot be read and kEmptyMachineId when it holds nothing.
common::Result<std::string> machine_id(const std::filesystem::path& machine_id_file,
                                       std::string_view application_id);

}  // namespace sys::device
