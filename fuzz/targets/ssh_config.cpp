// SSH client configuration files: the input is the top file of a configuration, read with its
// Include lines below a private home folder; then the host list and the label of every host
// and of the input's first word. Include may name files outside the home folder; they are
// only read.
#include <set>
#include <string>
#include <vector>

#include "fuzz.hpp"
#include "node_runtime/ssh/config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace ssh = node_runtime::ssh;
  const std::string_view text = fuzz::bytes(data, size);
  const auto home = fuzz::fresh("ssh-home");
  std::filesystem::create_directories(home / ".ssh");
  fuzz::write_file(home / ".ssh" / "config", text);
  fuzz::write_file(home / ".ssh" / "extra", "Host included\n  HostName included.example\n");

  std::set<std::filesystem::path> visited;
  std::vector<ssh::Line> lines;
  (void)ssh::collect(home / ".ssh" / "config", home, visited, lines);
  for (const auto& line : lines) {
    if (line.empty()) fuzz::fail("an empty line was kept");
    for (const auto& word : line) {
      if (word.empty()) fuzz::fail("an empty word was kept");
    }
  }
  for (const auto& name : ssh::host_names(lines)) {
    if (!ssh::is_plain_host(name)) fuzz::fail("a pattern listed as a host: " + name);
    (void)ssh::alias_label(name, lines, "");
    (void)ssh::alias_label(name, lines, "me");
  }
  // Patterns against the input's own words.
  const auto words = ssh::words(text.substr(0, text.find('\n')));
  for (const auto& pattern : words) {
    for (const auto& word : words) (void)ssh::glob_match(pattern, word);
  }
  return 0;
}
