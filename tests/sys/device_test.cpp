// The device description and the device identifier, read from this machine and from files
// in a temporary folder.
#include "sys/device.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <regex>

#include "../support/temp_dir.hpp"
#include "common/json.hpp"

namespace {

namespace device = sys::device;

// Sets or unsets environment variables for one scope and puts them back afterwards.
class ScopedEnv {
 public:
  // Saves the present value before every change, so a name may be set several times in one scope.
  // A null value unsets the variable, which differs from setting it to the empty text.
  void set(const char* name, const char* value) {
    remember(name);
    if (value == nullptr) {
      ::unsetenv(name);
    } else {
      ::setenv(name, value, 1);
    }
  }
  ~ScopedEnv() {
    // Goes backwards so that the oldest saved value wins. If USER was "x" and is set to "a", then
    // "b", the list holds "x", "a"; restoring "a" first and "x" last leaves "x".
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }

 private:
  void remember(const char* name) {
    const char* old = std::getenv(name);
    // Copies the text, because the pointer from getenv may no longer be valid after the setenv or
    // unsetenv that follows.
    saved_.emplace_back(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
  }
  // An entry without a value means the variable was unset, so the destructor unsets it instead of
  // making it empty.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Asks the password database, not HOME, so the expected value does not depend on the variable
// under test. Empty when the account has no entry or no folder.
std::string account_home() {
  const passwd* pw = ::getpwuid(::getuid());
  return pw != nullptr && pw->pw_dir != nullptr ? pw->pw_dir : "";
}

TEST(CpuInfo, OneEntryPerProcessorWithModelAndWholeMegahertz) {
  const auto cpus = device::parse_cpuinfo(
      "processor\t: 0\nvendor_id\t: GenuineIntel\nmodel\t\t: 167\nmodel name\t: Intel(R) Xeon(R) "
      "CPU\n"
      "cpu MHz\t\t: 2600.999\n\n"
      "processor\t: 1\nmodel name\t: Intel(R) Xeon(R) CPU\ncpu MHz\t\t: 800.000\n\n"
      "processor\t: 2\nHardware\t: BCM2835\ncpu MHz : not a number\n\n"
      "processor\t: 3\nBogoMIPS\t: 108.00\n\n"
      "Hardware\t: BCM2711\nModel\t\t: Raspberry Pi 4 Model B\n");
  // The closing "Hardware" and "Model" lines have no "processor" line of their own, so they do not
  // count as a fifth entry.
  ASSERT_EQ(cpus.size(), 4u);
  EXPECT_EQ(cpus[0].model, "Intel(R) Xeon(R) CPU");
  // The fraction is cut off, not rounded: 2600.999 gives 2600.
  EXPECT_EQ(cpus[0].speed, 2600u);
  EXPECT_EQ(cpus[1].speed, 800u);
  // A "Hardware" line inside the processor's own block serves as its model when "model name" is
  // absent, and goes before the machine's "Model" at the end.
  EXPECT_EQ(cpus[2].model, "BCM2835");
  // A speed that cannot be read as a number becomes 0 and does not drop the entry.
  EXPECT_EQ(cpus[2].speed, 0u);
  // A processor without a name of its own takes the machine's, listed after the blocks.
  EXPECT_EQ(cpus[3].model, "Raspberry Pi 4 Model B");
  EXPECT_EQ(cpus[3].speed, 0u);
  EXPECT_TRUE(device::parse_cpuinfo("").empty());
  EXPECT_TRUE(device::parse_cpuinfo("model name\t: no processor line\n").empty());
}

// The member names of the outermost object of compact JSON text, in written order.
std::vector<std::string> top_level_keys(const std::string& json) {
  // One pass with a depth counter: a string counts as a key when it follows the outer "{" or a
  // comma at depth 1. {"a":{"b":1},"c":[2,3]} gives a, c. The text must be well formed and its
  // outermost value an object; in an outer array, strings after a comma would be taken for keys.
  std::vector<std::string> keys;
  int depth = 0;
  bool in_string = false, expecting_key = false;
  std::string current;
  for (std::size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    if (in_string) {
      if (c == '\\') {
        // Takes the character after a backslash unseen, so an escaped quote does not end the
        // string. Escapes are not decoded: \n is kept as "n".
        current += json[++i];
      } else if (c == '"') {
        in_string = false;
        if (expecting_key) keys.push_back(current);
        // Cleared after the key, so a string value after the colon is not recorded as well.
        expecting_key = false;
      } else {
        current += c;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
      current.clear();
      expecting_key = expecting_key && depth == 1;
    } else if (c == '{' || c == '[') {
      ++depth;
      // Opening a nested object or array leaves this false, so its members are passed over until a
      // comma at depth 1 sets it again.
      expecting_key = c == '{' && depth == 1;
    } else if (c == '}' || c == ']') {
      --depth;
    } else if (c == ',' && depth == 1) {
      expecting_key = true;
    }
  }
  return keys;
}

TEST(DeviceInfo, KeysInByteOrderAndValuesFromThisMachine) {
  ScopedEnv env;
  env.set("USER", "quorvane-user");
  env.set("HOME", "/home/quorvane-user");
  const auto info = device::info();
  const std::string written = common::json::write(info);
  EXPECT_EQ(top_level_keys(written),
            (std::vector<std::string>{"cpus", "homedir", "hostname", "info", "memers", "networks",
                                      "type", "username"}))
      << written;
  // Compares the written text because equality of Boost.JSON objects ignores the order of members,
  // and the order is what matters here.
  EXPECT_NE(written.find(R"("info":{"homedir":"/home/quorvane-user","username":"quorvane-user"})"),
            std::string::npos)
      << written;

  EXPECT_EQ(info.at("type"), "Linux");
  EXPECT_EQ(info.at("username"), "quorvane-user");
  EXPECT_EQ(info.at("homedir"), "/home/quorvane-user");
  // Zero-filled, and gethostname is given one byte less, so the name ends in a zero byte even if
  // it was cut.
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  EXPECT_EQ(info.at("hostname"), boost::json::value(host));
  EXPECT_GT(info.at("memers").to_number<std::uint64_t>(), 0u);

  const auto& cpus = info.at("cpus").as_array();
  EXPECT_EQ(cpus.size(), static_cast<std::size_t>(::sysconf(_SC_NPROCESSORS_ONLN)));
  for (const auto& cpu : cpus) {
    // Position 0 means that "model" is the first member written.
    EXPECT_EQ(common::json::write(cpu).find(R"({"model":)"), 0u) << common::json::write(cpu);
    EXPECT_TRUE(cpu.at("speed").is_number());
  }
  const auto& networks = info.at("networks").as_object();
  ASSERT_TRUE(networks.contains("lo")) << written;
  // Equality with the whole object also shows that "mac" is the entry's sole member.
  EXPECT_EQ(networks.at("lo"), (boost::json::object{{"mac", "00:00:00:00:00:00"}}));
  const std::regex mac("^[0-9a-f]{2}(:[0-9a-f]{2}){5}$");
  for (const auto& [name, entry] : networks) {
    EXPECT_TRUE(std::regex_match(std::string(entry.at("mac").as_string()), mac)) << name;
  }
}

TEST(DeviceInfo, UserAndHomeFallBack) {
  // A null pointer stands for an unset variable. The expected values are strings of their own
  // because account_home() is worked out at run time.
  struct Case {
    const char* name;
    const char* user;
    const char* username;
    const char* home;
    std::string expected_user;
    std::string expected_home;
  };
  const Case cases[] = {
      {"USER wins", "u1", "u2", "/h", "u1", "/h"},
      {"USERNAME when USER is unset", nullptr, "u2", "/h", "u2", "/h"},
      {"USERNAME when USER is not UTF-8", "\xff\xfe", "u2", "/h", "u2", "/h"},
      {"an empty USER still counts", "", "u2", "/h", "", "/h"},
      {"neither: the empty text", nullptr, nullptr, "/h", "", "/h"},
      {"HOME empty: the account's home", "u1", nullptr, "", "u1", account_home()},
      {"HOME unset: the account's home", "u1", nullptr, nullptr, "u1", account_home()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew in each round, so its destructor restores the environment before the next case.
    // All three names are set each time, so the tester's own USERNAME cannot slip in.
    ScopedEnv env;
    env.set("USER", c.user);
    env.set("USERNAME", c.username);
    env.set("HOME", c.home);
    const auto info = device::info();
    EXPECT_EQ(info.at("username"), boost::json::value(c.expected_user));
    EXPECT_EQ(info.at("info").at("username"), boost::json::value(c.expected_user));
    // Reached with an empty value when the account itself has no home folder; the member is then
    // null, not an empty text.
    if (c.expected_home.empty()) {
      EXPECT_TRUE(info.at("homedir").is_null());
    } else {
      EXPECT_EQ(info.at("homedir"), boost::json::value(c.expected_home));
      EXPECT_EQ(info.at("info").at("homedir"), boost::json::value(c.expected_home));
    }
  }
}

TEST(DeviceId, KeyedHashOfTheMachineIdNeverTheIdItself) {
  test_support::TempDir dir;
  const auto file = dir / "machine-id";
  const std::string raw = "0123456789abcdef0123456789abcdef";
  // The temporary stream is closed at the end of this statement, so the text is in the file before
  // machine_id reads it.
  std::ofstream(file) << raw << "\n";
  const auto id = device::machine_id(file, "ai.quorvane.desktop");
  ASSERT_TRUE(id) << id.error();
  // HMAC-SHA256 keyed by the identifier, first 16 bytes (computed independently).
  EXPECT_EQ(*id, "LINUX_5AE35D78-CBBE-98B7-8778-DED41A0A2010");
  EXPECT_EQ(device::machine_id(file, "ai.quorvane.desktop"), id);
  // Another application gets another identifier from the same machine.
  EXPECT_NE(device::machine_id(file, "ai.example.other"), id);
  // White space around the id changes nothing.
  std::ofstream(file, std::ios::trunc) << "  " << raw << " \r\n";
  // The id is the key of the hash, so a blank or line end left on it would change the whole
  // result.
  EXPECT_EQ(device::machine_id(file, "ai.quorvane.desktop"), id);

  std::string upper = raw;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Looks for eight characters because the identifier has a hyphen after its first eight digits,
  // which would hide a longer match. Both cases are tried since the identifier is written in
  // capitals.
  EXPECT_EQ(id->find(raw.substr(0, 8)), std::string::npos);
  EXPECT_EQ(id->find(upper.substr(0, 8)), std::string::npos);
}

TEST(DeviceId, MissingAndEmptyMachineIds) {
  test_support::TempDir dir;
  EXPECT_EQ(device::machine_id(dir / "absent", "ai.quorvane.desktop").error(), "无法读取设备 UUID");
  // A folder in place of the file gives the same error as an absent file.
  EXPECT_EQ(device::machine_id(dir.path(), "ai.quorvane.desktop").error(), "无法读取设备 UUID");
  // The last text has a blank first line and words on the second: the first line alone decides, so
  // it counts as empty.
  for (const char* text : {"", "\n", "  \t \nsecond line"}) {
    std::ofstream(dir / "machine-id", std::ios::trunc) << text;
    EXPECT_EQ(device::machine_id(dir / "machine-id", "ai.quorvane.desktop").error(), "设备标识为空")
        << '"' << text << '"';
  }
}

TEST(DeviceId, ThisMachinesIdIsStable) {
  if (!std::filesystem::exists(device::kMachineIdFile)) GTEST_SKIP() << "no /etc/machine-id";
  const auto first = device::machine_id(device::kMachineIdFile, "ai.quorvane.desktop");
  ASSERT_TRUE(first) << first.error();
  // The groups hold 8+4+4+4+12 = 32 hexadecimal digits, that is, 16 bytes.
  EXPECT_TRUE(std::regex_match(
      *first, std::regex("^LINUX_[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$")))
      << *first;
  EXPECT_EQ(device::machine_id(device::kMachineIdFile, "ai.quorvane.desktop"), first);
  std::ifstream in(std::string(device::kMachineIdFile));
  std::string raw;
  std::getline(in, raw);
  // With an empty line the search text would be empty too, and find would report it at position 0,
  // failing the test for no reason.
  if (raw.size() >= 8) {
    std::string upper = raw;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(first->find(upper.substr(0, 8)), std::string::npos);
  }
}

}  // namespace
