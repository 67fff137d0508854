/*
 * Gathers facts about the host from /proc, /sys, the environment and system calls, and gives them
 * out as a JSON object or as a derived identifier. info() fills the object from the helpers above
 * it; for the processors, cpus() passes /proc/cpuinfo to parse_cpuinfo() and fills the gaps. Facts
 * that cannot be read become null, zero, empty or fixed defaults there, whereas machine_id()
 * reports a failure to its caller.
 */
#include "sys/device.hpp"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <boost/json/array.hpp>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include "common/crypto.hpp"
#include "common/utf8.hpp"

namespace sys::device {

namespace {

// The result is a view into `text`, so the caller's string must outlive it. Once a first non-blank
// is found, a last one exists too, and the subtraction cannot go wrong.
std::string_view trim_blanks(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

// Streams the content instead of asking for its size first, because files under /proc report a
// size of zero. A file that cannot be opened gives nothing, while an empty one gives an empty
// string.
std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return text.str();
}

// A whole number at the start of `text` ("2600.000" → 2600); nothing when there is none.
std::optional<std::uint64_t> leading_number(std::string_view text) {
  std::uint64_t value = 0;
  // from_chars skips no leading white space, so callers trim first. It stops at the first
  // non-digit, and a number too large for 64 bits counts as none.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end == text.data()) return std::nullopt;
  return value;
}

std::vector<Cpu> cpus() {
  auto listed = read_file("/proc/cpuinfo");
  std::vector<Cpu> out = listed ? parse_cpuinfo(*listed) : std::vector<Cpu>{};
  // Without any "processor" block the count of online processors still gives one entry each, with
  // an empty model and a speed to be looked up below.
  if (out.empty()) {
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    out.resize(online > 0 ? static_cast<std::size_t>(online) : 0);
  }
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (out[i].speed != 0) continue;
    const auto khz =
        read_file("/sys/devices/system/cpu/cpu" + std::to_string(i) + "/cpufreq/scaling_cur_freq");
    // cpufreq reports kHz and Cpu::speed holds MHz: "2600000\n" becomes 2600. An unreadable file
    // or number leaves 0.
    if (khz) out[i].speed = leading_number(trim_blanks(*khz)).value_or(0) / 1000;
  }
  return out;
}

// An environment variable that is set, not empty (when `non_empty`) and valid UTF-8.
std::optional<std::string> variable(const char* name, bool non_empty) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  const std::string_view text(value);
  if (non_empty && text.empty()) return std::nullopt;
  if (!common::utf8::valid(text)) return std::nullopt;
  return std::string(text);
}

boost::json::value home_directory() {
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') {
    return boost::json::value(common::utf8::lossy(home));
  }
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf() returns -1 when the system sets no limit; the fixed size is used then.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd record{};
  passwd* found = nullptr;
  // The strings of `record` lie inside `buffer`, so pw_dir must be copied before the buffer goes
  // away. A user without an account entry gives success with `found` null, hence both checks.
  if (::getpwuid_r(::getuid(), &record, buffer.data(), buffer.size(), &found) == 0 &&
      found != nullptr && found->pw_dir != nullptr && found->pw_dir[0] != '\0') {
    return boost::json::value(common::utf8::lossy(found->pw_dir));
  }
  return nullptr;
}

std::string user_name() {
  // An empty USER is accepted and ends the search; USERNAME counts when USER is unset or not valid
  // UTF-8.
  if (auto user = variable("USER", false)) return *user;
  if (auto user = variable("USERNAME", false)) return *user;
  return "";
}

std::string mac_text(const unsigned char* bytes) {
  // Six pairs of digits, five colons and the final NUL make 18 characters.
  char text[18];
  std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", bytes[0], bytes[1], bytes[2],
                bytes[3], bytes[4], bytes[5]);
  return text;
}

boost::json::object networks() {
  std::map<std::string, std::string> macs;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) == 0) {
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
      if (entry->ifa_name == nullptr) continue;
      // getifaddrs() lists an interface once per address, so entries are merged by name. The
      // reference lets a later AF_PACKET entry replace the zero address, and entries of other
      // families leave a found address alone.
      auto& mac = macs[common::utf8::lossy(entry->ifa_name)];
      if (mac.empty()) mac = "00:00:00:00:00:00";
      if (entry->ifa_addr != nullptr && entry->ifa_addr->sa_family == AF_PACKET) {
        const auto* link = reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr);
        // mac_text() reads exactly six bytes, so link addresses of other lengths keep the zero
        // address.
        if (link->sll_halen == 6) mac = mac_text(link->sll_addr);
      }
    }
    ::freeifaddrs(list);
  }
  boost::json::object out;
  for (const auto& [name, mac] : macs) out[name] = boost::json::object{{"mac", mac}};
  return out;
}

}  // namespace

std::vector<Cpu> parse_cpuinfo(std::string_view text) {
  struct Names {
    std::string model_name, model, hardware;
  };
  struct Entry {
    Names names;
    // Absent until a readable "cpu MHz" line is seen; it ends up as 0, which cpus() takes as the
    // sign to ask cpufreq.
    std::optional<std::uint64_t> speed;
  };
  std::vector<Entry> entries;
  Names machine;  // lines outside the processor blocks (ARM lists the board there)
  bool in_block = false;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) {
      // A blank line closes the processor block, so fields after it belong to the machine. Other
      // lines without a colon are skipped and leave the block open.
      if (trim_blanks(line).empty()) in_block = false;
      continue;
    }
    const auto key = trim_blanks(line.substr(0, colon));
    const auto value = trim_blanks(line.substr(colon + 1));
    if (key == "processor") {
      entries.emplace_back();
      in_block = true;
      continue;
    }
    // in_block is set only after an entry was added, so back() is valid here. Keys are compared
    // with case: the "model" number of x86 is not taken for "Model".
    Names& names = in_block ? entries.back().names : machine;
    if (key == "model name") names.model_name = common::utf8::lossy(value);
    if (key == "Model") names.model = common::utf8::lossy(value);
    if (key == "Hardware") names.hardware = common::utf8::lossy(value);
    if (key == "cpu MHz" && in_block) entries.back().speed = leading_number(value);
  }
  std::vector<Cpu> out;
  for (const auto& entry : entries) {
    Cpu cpu;
    // The first non-empty name wins, with the block's three tried before the machine's three. A
    // block without names followed by a blank line and "Hardware : X" thus gets the model "X". The
    // cast gives both list elements the same pointer type.
    for (const Names* names : {&entry.names, static_cast<const Names*>(&machine)}) {
      for (const std::string* name : {&names->model_name, &names->model, &names->hardware}) {
        if (cpu.model.empty()) cpu.model = *name;
      }
    }
    cpu.speed = entry.speed.value_or(0);
    out.push_back(std::move(cpu));
  }
  return out;
}

boost::json::object info() {
  boost::json::object out;
  const std::string username = user_name();
  const boost::json::value homedir = home_directory();
  out["username"] = username;
  out["homedir"] = homedir;
  utsname names{};
  const bool named = ::uname(&names) == 0;
  out["hostname"] =
      named ? boost::json::value(common::utf8::lossy(names.nodename)) : boost::json::value(nullptr);
  out["info"] = boost::json::object{{"homedir", homedir}, {"username", username}};
  out["type"] = named ? common::utf8::lossy(names.sysname) : std::string("Linux");
  boost::json::array processors;
  for (const auto& cpu : cpus()) {
    processors.push_back(boost::json::object{{"model", cpu.model}, {"speed", cpu.speed}});
  }
  out["cpus"] = std::move(processors);
  out["networks"] = networks();
  // The word struct is needed because a function of the same name hides the type.
  struct sysinfo memory {};
  out["memers"] = ::sysinfo(&memory) == 0
                      ? static_cast<std::uint64_t>(memory.totalram) * memory.mem_unit
                      : std::uint64_t{0};
  return out;
}

common::Result<std::string> machine_id(const std::filesystem::path& machine_id_file,
                                       std::string_view application_id) {
  std::error_code ec;
  // The overload with an error code turns a failed lookup into false instead of an exception. The
  // test also keeps directories away from read_file().
  const auto content = std::filesystem::is_regular_file(machine_id_file, ec)
                           ? read_file(machine_id_file)
                           : std::nullopt;
  if (!content) return common::fail(std::string(kNoMachineId));
  const std::string_view text(*content);
  const auto id = trim_blanks(text.substr(0, text.find('\n')));
  // Only the first line counts: a blank first line fails even when text follows it.
  if (id.empty()) return common::fail(std::string(kEmptyMachineId));
  const auto digest = common::hmac_sha256(application_id, id);
  std::string hex = common::hex(std::span<const std::uint8_t>(digest.data(), 16));
  // toupper() is undefined for negative values, hence the cast to unsigned char.
  for (auto& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The positions are those in the finished text, so the dashes must go in from left to right: 32
  // digits become 36 characters grouped 8-4-4-4-12.
  for (std::size_t at : {8u, 13u, 18u, 23u}) hex.insert(at, 1, '-');
  return "LINUX_" + hex;
}

}  // namespace sys::device
