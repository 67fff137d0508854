// SSH hosts the user has configured on this computer, and the command line that opens a
// terminal to one of them.
//
// Three sources, read afresh on every call:
//   "openssh"  ~/.ssh/config with its Include files;
//   "vscode"   the file named by "remote.SSH.configFile" in the editor's user settings
//              (<config home>/Code/User/settings.json, JSON with comments), read like the
//              OpenSSH file and passed to the client with -F;
//   "idea"     the IDE's SSH configurations: <project>/.idea/sshConfigs.xml and
//              <config home>/JetBrains/*/options/sshConfigs.xml.
// <config home> is $XDG_CONFIG_HOME when it is an absolute path, else ~/.config.
//
// Nothing is cached or shared; every function may run on any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

#include "common/result.hpp"
#include "node_runtime/process/host.hpp"

namespace node_runtime::ssh {

inline constexpr std::string_view kHostNotConfigured = "SSH host is not configured";
inline constexpr std::string_view kClientUnavailable = "System OpenSSH client is unavailable";
inline constexpr std::string_view kHomeUnavailable = "SSH home directory is unavailable";

// The OpenSSH client every SSH terminal runs.
inline constexpr std::string_view kClient = "/usr/bin/ssh";

// A host named by an alias of a configuration file; `config_file` is passed with -F.
struct Alias {
  std::string label;
  std::optional<std::filesystem::path> config_file;
};

// A host given by address, user and port.
struct Address {
  std::string host;
  std::string user;
  std::uint16_t port = 22;
};

using Destination = std::variant<Alias, Address>;

struct HostEntry {
  std::string source;  // "idea", "openssh" or "vscode"
  std::string alias;   // the key by which the page names the host
  Destination destination;
};

// The editor's settings file and the IDEs' configuration folder for `home`.
std::filesystem::path config_home(const std::filesystem::path& home);

// The configuration file named by "remote.SSH.configFile" in the editor settings `settings`
// (a leading "~/" expanded), when it is set, absolute and not `openssh_file`. An unreadable
// or unparsable settings file names none.
std::optional<std::filesystem::path> vscode_config(const std::filesystem::path& settings,
                                                   const std::filesystem::path& home,
                                                   const std::filesystem::path& openssh_file);

// JSON with comments as plain JSON: "//" and "/* */" comments become one space, and a comma
// followed only by white space and comments before "]" or "}" is removed. Nothing for an
// unterminated block comment or a string ending in a lone backslash.
std::optional<std::string> strip_json_comments(std::string_view text);

// The IDE configuration files found in <config home>/JetBrains/*/options, unsorted.
std::vector<std::filesystem::path> jetbrains_configs(const std::filesystem::path& home);

// The hosts of one IDE configuration document (its "sshConfig" elements with a usable host,
// user and port); none for a malformed document.
std::vector<HostEntry> jetbrains_hosts(std::string_view xml);

// Every configured host, sorted by source and alias, repeats removed. A missing OpenSSH or
// editor-named file is an empty source; any other failure to read one of them is the error
// ("Config exceeds 1 MB", "Not a regular file", the system's text). Unreadable or malformed
// IDE files are skipped.
common::Result<std::vector<HostEntry>> hosts(const std::filesystem::path& home,
                                             const std::filesystem::path& project_root);

// The runtime action "list_ssh_hosts": [{"source", "alias", "label"}] in host order; an empty
// list when the home directory is unknown.
common::Result<boost::json::value> list(const std::filesystem::path& project_root);

// The terminal to `target`, the host of a "spawn_ssh" request. The command line is
// /usr/bin/ssh -t [-F <file>] -- <alias>, or -t -l <user> -p <port> -- <host> for an IDE
// entry; the working directory is the home directory. Errors: "SSH home directory is
// unavailable", the errors of hosts(), "SSH host is not configured", "System OpenSSH client is
// unavailable".
common::Result<process::SshCommand> command(const process::SshTarget& target,
                                            const std::filesystem::path& project_root);

// The same with the home directory and client given.
common::Result<process::SshCommand> command_in(const process::SshTarget& target,
                                               const std::filesystem::path& project_root,
                                               const std::optional<std::filesystem::path>& home,
                                               const std::filesystem::path& client = kClient);

// The arguments after the program for `destination` and `alias`.
std::vector<std::string> arguments(const Destination& destination, std::string_view alias);

}  // namespace node_runtime::ssh
