/*
 * Builds the list of SSH hosts from OpenSSH-style files and IDE XML files, and turns a chosen
 * entry into a client command line. hosts() is the centre: it gathers entries source by source,
 * then sorts them and drops repeats by source and alias. list() renders that result for display,
 * while command_in() calls hosts() again and looks the target up, so a command reflects the files
 * as they are at that moment. The Destination in an entry carries what arguments() needs.
 */
#include "node_runtime/ssh/hosts.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <system_error>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <pugixml.hpp>

#include "common/c_text.hpp"
#include "common/port.hpp"
#include "common/utf8.hpp"
#include "node_runtime/ssh/config.hpp"
#include "paths/app_paths.hpp"

namespace node_runtime::ssh {
namespace fs = std::filesystem;
namespace json = boost::json;
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

bool regular_file(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A variable that is unset or not valid UTF-8 gives way to the next one. The empty result makes
// alias_label() leave out the `user@` part unless the configuration names a user.
std::string default_user() {
  for (const char* name : {"USER", "USERNAME"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && common::utf8::valid(value)) return value;
  }
  return {};
}

// The entries of one OpenSSH-style source, or the error that makes the listing fail.
common::Status add_config_source(std::vector<HostEntry>& entries, std::string_view source, const fs::path& file,
                                 const fs::path& home, bool pass_file) {
  std::vector<Line> lines;
  std::set<fs::path> visited;
  if (auto collected = collect(file, home, visited, lines); !collected) {
    if (collected.error().not_found) return {};
    return common::fail(collected.error().text);
  }
  auto names = host_names(lines);
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  const std::string user = default_user();
  for (auto& name : names) {
    // The label is built first because `name` is moved into the entry below.
    Alias alias{alias_label(name, lines, user), std::nullopt};
    // Without a file here, the client falls back on its default configuration.
    if (pass_file) alias.config_file = file;
    entries.push_back(HostEntry{std::string(source), std::move(name), std::move(alias)});
  }
  return {};
}

// The same character rule as a plain Host name, for IDE host and user attributes.
bool safe_word(std::string_view word, bool allow_colon) {
  if (!is_plain_host(word)) return false;
  return allow_colon || word.find(':') == std::string_view::npos;
}

bool has_control(std::string_view text) {
  for (const char32_t c : common::utf8::decode(text)) {
    if (common::utf8::is_control(c)) return true;
  }
  return false;
}

bool is_json_space(char32_t c) { return (c >= 0x09 && c <= 0x0D) || c == 0x20 || common::utf8::is_white_space(c); }

}  // namespace

fs::path config_home(const fs::path& home) {
  if (const char* value = std::getenv("XDG_CONFIG_HOME"); value != nullptr && value[0] == '/') {
    return fs::path(value);
  }
  return home / ".config";
}

std::optional<std::string> strip_json_comments(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_string = false;
  std::size_t pending_comma = std::string::npos;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (in_string) {
      if (c == '"') {
        in_string = false;
        out.push_back(c);
        ++i;
      } else if (c == '\\') {
        if (i + 1 >= text.size()) return std::nullopt;
        // The character after a backslash is copied with it, so `\"` does not close the string.
        // The minimum of 1 keeps the index moving even if sequence_length() yields 0.
        const std::size_t length = std::max<std::size_t>(1, common::utf8::sequence_length(text.substr(i + 1)));
        out.append(text.substr(i, 1 + length));
        i += 1 + length;
      } else {
        out.push_back(c);
        ++i;
      }
      continue;
    }
    if (c == '/' && i + 1 < text.size() && text[i + 1] == '/') {
      const std::size_t end = text.find('\n', i + 2);
      out.push_back(' ');
      i = end == std::string_view::npos ? text.size() : end;
      continue;
    }
    if (c == '/' && i + 1 < text.size() && text[i + 1] == '*') {
      const std::size_t end = text.find("*/", i + 2);
      if (end == std::string_view::npos) return std::nullopt;
      out.push_back(' ');
      i = end + 2;
      continue;
    }
    if (c == ',') {
      pending_comma = out.size();
      out.push_back(c);
      ++i;
      continue;
    }
    if (c == ']' || c == '}') {
      if (pending_comma != std::string::npos) out.erase(pending_comma, 1);
      pending_comma = std::string::npos;
      out.push_back(c);
      ++i;
      continue;
    }
    const std::size_t length = std::max<std::size_t>(1, common::utf8::sequence_length(text.substr(i)));
    const auto decoded = common::utf8::decode(text.substr(i, length));
    if (c == '"') in_string = true;
    // White space keeps the comma pending, and the comment branches above leave it alone too.
    // Another character shows that a value follows, so the comma must stay.
    if (decoded.empty() || !is_json_space(decoded.front())) pending_comma = std::string::npos;
    out.append(text.substr(i, length));
    i += length;
  }
  return out;
}

std::optional<fs::path> vscode_config(const fs::path& settings, const fs::path& home, const fs::path& openssh_file) {
  auto text = read_config(settings);
  if (!text) return std::nullopt;
  std::string_view body(*text);
  while (body.starts_with(kByteOrderMark)) body.remove_prefix(kByteOrderMark.size());
  auto plain = strip_json_comments(body);
  if (!plain) return std::nullopt;
  std::error_code ec;
  const json::value parsed = json::parse(*plain, ec);
  if (ec || !parsed.is_object()) return std::nullopt;
  // The dots belong to the key: this is one member of the top-level object, not a nested path.
  const auto* member = parsed.get_object().if_contains("remote.SSH.configFile");
  if (member == nullptr || !member->is_string()) return std::nullopt;
  const std::string_view named = member->get_string();
  if (common::has_nul(named)) return std::nullopt;
  fs::path file = home_path(named, home);
  // Were the OpenSSH file accepted here, its hosts would be listed a second time under "vscode".
  // The paths are compared as written, so a link to that file counts as different.
  if (!file.is_absolute() || file == openssh_file) return std::nullopt;
  return file;
}

std::vector<fs::path> jetbrains_configs(const fs::path& home) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(config_home(home) / "JetBrains", ec);
  if (ec) return out;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    // An error partway keeps the files found so far.
    if (ec) break;
    const fs::path file = it->path() / "options" / "sshConfigs.xml";
    if (regular_file(file)) out.push_back(file);
  }
  return out;
}

std::vector<HostEntry> jetbrains_hosts(std::string_view xml) {
  std::vector<HostEntry> out;
  pugi::xml_document doc;
  if (!doc.load_buffer(xml.data(), xml.size(), pugi::parse_default, pugi::encoding_utf8)) return out;
  // Gathers matching elements at whatever depth they occur. The stored nodes are handles into
  // `doc`, which must outlive them; returning true lets the walk go on.
  struct Collector : pugi::xml_tree_walker {
    std::vector<pugi::xml_node> found;
    bool for_each(pugi::xml_node& node) override {
      if (node.type() == pugi::node_element && std::string_view(node.name()) == "sshConfig") found.push_back(node);
      return true;
    }
  } collector;
  doc.traverse(collector);
  for (const pugi::xml_node& element : collector.found) {
    std::optional<std::string> host, port, user, name, custom;
    for (const pugi::xml_attribute attribute : element.attributes()) {
      const std::string_view key = attribute.name();
      // Null for an attribute that is not used. An absent attribute leaves its variable unset,
      // which the code below tells apart from an empty value.
      std::optional<std::string>* slot = key == "host"         ? &host
                                         : key == "port"       ? &port
                                         : key == "username"   ? &user
                                         : key == "name"       ? &name
                                         : key == "customName" ? &custom
                                                               : nullptr;
      if (slot != nullptr) *slot = attribute.value();
    }
    if (!host || !user || !safe_word(*host, true) || !safe_word(*user, false)) continue;
    // A missing or unparsable port becomes 22, while 0 drops the entry.
    const std::uint16_t number = port ? common::parse_port(*port).value_or(22) : 22;
    if (number == 0) continue;
    const std::string base = *user + "@" + *host + ":" + std::to_string(number);
    // An empty `customName` still wins over `name`, and the alias is then the bare base.
    const std::optional<std::string>& shown = custom ? custom : name;
    std::string alias = base;
    if (shown && !shown->empty() && !has_control(*shown)) alias = *shown + " (" + base + ")";
    out.push_back(HostEntry{"idea", std::move(alias), Address{*host, *user, number}});
  }
  return out;
}

common::Result<std::vector<HostEntry>> hosts(const fs::path& home, const fs::path& project_root) {
  const fs::path openssh_file = home / ".ssh" / "config";
  const auto vscode_file = vscode_config(config_home(home) / "Code" / "User" / "settings.json", home, openssh_file);

  std::vector<HostEntry> entries;
  if (auto added = add_config_source(entries, "openssh", openssh_file, home, false); !added) {
    return common::fail(added.error());
  }
  if (vscode_file) {
    if (auto added = add_config_source(entries, "vscode", *vscode_file, home, true); !added) {
      return common::fail(added.error());
    }
  }

  std::vector<fs::path> ide_files = jetbrains_configs(home);
  std::error_code ec;
  // canonical() follows links, so a project file that links out of the project fails the prefix
  // test below. For the same reason `project_root` has to be canonical itself, without a trailing
  // slash, for the test to match.
  const fs::path project_file = fs::canonical(project_root / ".idea" / "sshConfigs.xml", ec);
  if (!ec && regular_file(project_file)) {
    const auto base = std::distance(project_root.begin(), project_root.end());
    const auto depth = std::distance(project_file.begin(), project_file.end());
    // Compares whole components, so `/work/app` is no prefix of `/work/app2/.idea`. The depth test
    // comes first because std::equal() would otherwise run past the end of a shorter
    // `project_file`.
    if (depth > base && std::equal(project_root.begin(), project_root.end(), project_file.begin())) {
      ide_files.push_back(project_file);
    }
  }
  // Directory order is unspecified. With the files sorted, the stable sort and std::unique() below
  // keep the entry from the first file in path order when two share an alias.
  std::sort(ide_files.begin(), ide_files.end());
  ide_files.erase(std::unique(ide_files.begin(), ide_files.end()), ide_files.end());
  for (const auto& file : ide_files) {
    auto text = read_config(file);
    if (!text) continue;
    for (auto& entry : jetbrains_hosts(*text)) entries.push_back(std::move(entry));
  }

  std::stable_sort(entries.begin(), entries.end(), [](const HostEntry& a, const HostEntry& b) {
    if (a.source != b.source) return a.source < b.source;
    return a.alias < b.alias;
  });
  entries.erase(std::unique(entries.begin(), entries.end(),
                            [](const HostEntry& a, const HostEntry& b) {
                              return a.source == b.source && a.alias == b.alias;
                            }),
                entries.end());
  return entries;
}

common::Result<json::value> list(const fs::path& project_root) {
  auto home = paths::app_paths::home_directory();
  // An unknown home gives an empty list here, whereas command_in() treats it as an error.
  if (!home) return json::value(json::array());
  auto found = hosts(*home, project_root);
  if (!found) return common::fail(found.error());
  json::array out;
  for (const auto& entry : *found) {
    std::string label;
    if (const auto* alias = std::get_if<Alias>(&entry.destination)) {
      label = alias->label;
    } else {
      const auto& address = std::get<Address>(entry.destination);
      label = address.user + "@" + address.host;
    }
    out.push_back(json::object{{"source", entry.source}, {"alias", entry.alias}, {"label", std::move(label)}});
  }
  return json::value(std::move(out));
}

std::vector<std::string> arguments(const Destination& destination, std::string_view alias) {
  if (const auto* named = std::get_if<Alias>(&destination)) {
    std::vector<std::string> args{"-t"};
    if (named->config_file) {
      args.emplace_back("-F");
      args.push_back(named->config_file->string());
    }
    // Ends the options, so the next argument cannot be taken for one.
    args.emplace_back("--");
    args.emplace_back(alias);
    return args;
  }
  // `alias` goes unused for an Address: an IDE alias is display text, not a name the client could
  // resolve.
  const auto& address = std::get<Address>(destination);
  return {"-t", "-l", address.user, "-p", std::to_string(address.port), "--", address.host};
}

common::Result<process::SshCommand> command_in(const process::SshTarget& target,
                                               const fs::path& project_root,
                                               const std::optional<fs::path>& home,
                                               const fs::path& client) {
  if (!home) return common::fail(std::string(kHomeUnavailable));
  auto found = hosts(*home, project_root);
  if (!found) return common::fail(found.error());
  // The request serves as a lookup key, and the arguments are built from the stored entry. Both
  // fields must be equal, since one alias may occur in several sources.
  const auto entry = std::find_if(found->begin(), found->end(), [&](const HostEntry& e) {
    return e.source == target.source && e.alias == target.alias;
  });
  if (entry == found->end()) return common::fail(std::string(kHostNotConfigured));
  // Checked last, so an unknown host is reported before a missing client.
  if (!regular_file(client)) return common::fail(std::string(kClientUnavailable));
  return process::SshCommand{process::CommandLine{client.string(), arguments(entry->destination, entry->alias)},
                             *home};
}

common::Result<process::SshCommand> command(const process::SshTarget& target,
                                            const fs::path& project_root) {
  auto home = paths::app_paths::home_directory();
  return command_in(target, project_root, home ? std::optional<fs::path>(*home) : std::nullopt);
}

}  // namespace node_runtime::ssh
