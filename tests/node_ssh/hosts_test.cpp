/*
 * Checks how SSH hosts are collected from an OpenSSH config, the VS Code settings and JetBrains
 * XML files, and how a chosen host becomes a client command line. Most tests use one fixture: they
 * write configuration files below a temporary home, then call listed() for the merged list or
 * command() for the launch line of one request. Both flatten their result through show(), so
 * values and errors are compared as plain strings. The parsing helpers for comments, editor
 * settings, XML and arguments are also called directly with tables of inputs and expected results.
 */
#include "node_runtime/ssh/hosts.hpp"

#include <gtest/gtest.h>

#include <boost/json/value.hpp>
#include <cstdlib>

#include "common/json.hpp"
#include "node_runtime/process/requests.hpp"
#include "temp_home.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
namespace ssh = node_runtime::ssh;
namespace process = node_runtime::process;
using testing_home::TempHome;

std::string show(const common::Result<json::value>& r) { return r ? common::json::write(*r) : "error: " + r.error(); }

// Arguments are joined by single spaces without quoting, so an argument that contains a space
// looks like two here. SshArguments compares vectors for that reason.
std::string show(const common::Result<node_runtime::process::SshCommand>& r) {
  if (!r) return "error: " + r.error();
  std::string out = r->line.program;
  for (const auto& arg : r->line.args) out += " " + arg;
  return out + " @ " + r->cwd.string();
}

// A comment turns into one space and a comma is dropped when only blanks or comments stand between
// it and a closing bracket. In "1, // note\n}" the comma goes, the space stays and the comment
// adds another, which gives "1  \n}". U+3000 counts as blank too. Text inside strings is left
// alone, even after an escaped quote, and a comment or string that never ends yields no result. A
// lone slash passes through, since rejecting it is left to the JSON parser.
TEST(SshSettings, CommentsAndTrailingCommas) {
  struct Case {
    std::string text;
    std::string plain;  // "-" for none
  } cases[] = {
      {R"({"a": 1})", R"({"a": 1})"},
      {"{\"a\": 1, // note\n}", "{\"a\": 1  \n}"},
      {"{\"a\": [1, 2, /* x */ ], }", "{\"a\": [1, 2   ] }"},
      {R"({"url": "http://x/*y*/", "b": "//no"})", R"({"url": "http://x/*y*/", "b": "//no"})"},
      {R"({"q": "a\"b, }", "c": 1,})", R"({"q": "a\"b, }", "c": 1})"},
      {R"({"a": "\\", "b": 2})", R"({"a": "\\", "b": 2})"},
      {"{\"a\": 1,\u3000}", "{\"a\": 1\u3000}"},
      {"{\"a\": [1,x]}", "{\"a\": [1,x]}"},
      {"{\"a\": 1 /* open", "-"},
      {"{\"a\": \"ends in \\", "-"},
      {"/ {}", "/ {}"},
  };
  for (const auto& c : cases) {
    const auto plain = ssh::strip_json_comments(c.text);
    EXPECT_EQ(plain ? *plain : std::string("-"), c.plain) << c.text;
  }
}

class SshHosts : public ::testing::Test {
 protected:
  // The user in a label falls back on USER and then USERNAME, so both are fixed here to keep the
  // machine's own login out of the expected strings. The environment belongs to the whole process,
  // so this also resets what DefaultUserFromTheEnvironment changes.
  void SetUp() override {
    ::setenv("USER", "me", 1);
    ::unsetenv("USERNAME");
    fs::create_directories(root());
  }
  fs::path home() const { return home_.dir() / "home"; }
  fs::path root() const { return home_.dir() / "project"; }
  fs::path settings() const { return home_.dir() / "config" / "Code" / "User" / "settings.json"; }
  fs::path jetbrains() const { return home_.dir() / "config" / "JetBrains"; }
  std::string listed() { return show(ssh::list(root())); }
  // The request's target read as a "spawn_ssh" request reads it, then its command line.
  std::string command(const json::value& ssh_value, const fs::path& client = "/bin/sh") {
    // A request that cannot be read is turned into a failed SshCommand result, so its error prints
    // in the same "error: ..." form as one from command_in.
    auto target = process::requests::ssh_target(ssh_value);
    if (!target) return show(common::Result<process::SshCommand>(std::unexpected(target.error())));
    // The default client, /bin/sh, only has to be present on the system: the resulting command is
    // printed and not run by the test.
    return show(ssh::command_in(*target, root(), home(), client));
  }
  // GoogleTest builds a new fixture object for each test, so no configuration file carries over
  // from one test to the next.
  TempHome home_;
};

// The alias in a request is looked up in the configuration again, so a name that is not configured
// fails instead of being handed to the client.
TEST_F(SshHosts, NothingConfigured) {
  EXPECT_EQ(listed(), "[]");
  EXPECT_EQ(command(json::value{{"source", "openssh"}, {"alias", "web"}}), "error: SSH host is not configured");
}

TEST_F(SshHosts, EditorSettingsNameTheirConfiguration) {
  TempHome::write(home() / ".ssh" / "config", "Host shared\n");
  // One Host line with two names gives two entries, and both take the user "remote". The name
  // "shared" also stands in the default config, which sets up the clash between sources checked
  // below.
  TempHome::write(home() / "vs" / "ssh_config", "Host shared other\n  User remote\n");
  // A byte order mark, comments and trailing commas are accepted, and "~/" expands to the home
  // folder. No file results from a relative path, a nested "remote" object in place of the dotted
  // key, a value that is not a string, a path with a NUL character, or text that is not a complete
  // JSON object.
  struct Case {
    std::string settings;  // "" writes no file
    std::string expected;  // the vscode file, "-" for none
  } cases[] = {
      {"", "-"},
      {"\xEF\xBB\xBF{\n  // the editor's own comment\n  \"remote.SSH.configFile\": \"~/vs/ssh_config\",\n}\n",
       (home() / "vs" / "ssh_config").string()},
      {"{\"remote.SSH.configFile\": \"" + (home() / "vs" / "ssh_config").string() + "\"}",
       (home() / "vs" / "ssh_config").string()},
      {R"({"remote.SSH.configFile": "vs/ssh_config"})", "-"},
      {R"({"remote.SSH.configFile": "~/.ssh/config"})", "-"},
      {R"({"remote": {"SSH": {"configFile": "~/vs/ssh_config"}}})", "-"},
      {R"({"remote.SSH.configFile": 5})", "-"},
      {R"({"remote.SSH.configFile": "~/vs/ssh_config" /* open)", "-"},
      {R"(["remote.SSH.configFile"])", "-"},
      {"{\"remote.SSH.configFile\": \"/x\\u0000y\"}", "-"},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    // The file of the previous case must not leak into a case that writes none. The error code
    // keeps a missing file from throwing.
    fs::remove(settings(), ec);
    if (!c.settings.empty()) TempHome::write(settings(), c.settings);
    // The last argument is the default OpenSSH config. A setting that points at that same file
    // gives nothing, so its hosts are not listed a second time under "vscode".
    const auto found = ssh::vscode_config(settings(), home(), home() / ".ssh" / "config");
    EXPECT_EQ(found ? found->string() : std::string("-"), c.expected) << c.settings;
  }
  // The last case of the loop left settings with an unusable path, so a valid file is needed
  // before listing.
  TempHome::write(settings(), R"({"remote.SSH.configFile": "~/vs/ssh_config",})");
  // The same alias from both sources gives two entries; the editor's runs with -F.
  EXPECT_EQ(listed(),
            R"([{"alias":"shared","label":"me@shared","source":"openssh"},)"
            R"({"alias":"other","label":"remote@other","source":"vscode"},)"
            R"({"alias":"shared","label":"remote@shared","source":"vscode"}])");
  EXPECT_EQ(command(json::value{{"source", "vscode"}, {"alias", "shared"}}),
            "/bin/sh -t -F " + (home() / "vs" / "ssh_config").string() + " -- shared @ " + home().string());
  EXPECT_EQ(command(json::value{{"source", "openssh"}, {"alias", "shared"}}),
            "/bin/sh -t -- shared @ " + home().string());
}

TEST_F(SshHosts, JetbrainsEntries) {
  struct Case {
    std::string attributes;
    std::string entry;  // "alias => host user port", "-" for none
  } cases[] = {
      {R"(host="10.0.0.5" port="2222" username="dev" customName="Build box" name="ignored")",
       "Build box (dev@10.0.0.5:2222) => 10.0.0.5 dev 2222"},
      {R"(host="h.example" username="dev" name="Named")", "Named (dev@h.example:22) => h.example dev 22"},
      {R"(host="h.example" username="dev" customName="" name="Named")", "dev@h.example:22 => h.example dev 22"},
      {"host=\"h.example\" username=\"dev\" customName=\"bad&#10;name\"", "dev@h.example:22 => h.example dev 22"},
      {R"(host="h.example" username="dev" port="abc")", "dev@h.example:22 => h.example dev 22"},
      {R"(host="h.example" username="dev" port="+2200")", "dev@h.example:2200 => h.example dev 2200"},
      {R"(host="h.example" username="dev" port="70000")", "dev@h.example:22 => h.example dev 22"},
      {R"(host="fe80::1" username="dev")", "dev@fe80::1:22 => fe80::1 dev 22"},
      {R"(host="h.example" username="dev" port="0")", "-"},
      {R"(host="h.example" username="dev" port="+0")", "-"},
      {R"(host="-oProxyCommand=x" username="dev")", "-"},
      {R"(host="h example" username="dev")", "-"},
      {R"(host="" username="dev")", "-"},
      {R"(host="h.example" username="a:b")", "-"},
      {R"(host="h.example" username="-l")", "-"},
      {R"(host="h.example")", "-"},
      {R"(username="dev")", "-"},
      {R"(host="h.example" username="dev" host="later.example")", "dev@later.example:22 => later.example dev 22"},
  };
  for (const auto& c : cases) {
    const auto entries = ssh::jetbrains_hosts("<application><component><configs><sshConfig " + c.attributes +
                                              " /></configs></component></application>");
    std::string got = "-";
    if (!entries.empty()) {
      // std::get throws if the destination holds an Alias, so this also checks that JetBrains
      // entries carry a full address.
      const auto& address = std::get<ssh::Address>(entries[0].destination);
      got = entries[0].alias + " => " + address.host + " " + address.user + " " + std::to_string(address.port);
      EXPECT_EQ(entries[0].source, "idea");
    }
    EXPECT_EQ(got, c.entry) << c.attributes;
  }
  // A document that is not well formed yields no hosts at all, even though its sshConfig element
  // has usable attributes.
  EXPECT_TRUE(ssh::jetbrains_hosts("<sshConfig host=\"a\" username=\"b\"><unclosed></sshConfig>").empty());
  // Depth does not matter, nor whether the element is self-closing or has text inside.
  EXPECT_EQ(ssh::jetbrains_hosts("<a><b><sshConfig host=\"x\" username=\"u\">text</sshConfig></b>"
                                 "<sshConfig host=\"y\" username=\"u\"/></a>")
                .size(),
            2u);
}

TEST_F(SshHosts, ListOrderAndIdeFiles) {
  // The repeated "alpha" must come out once, and the names sorted rather than in file order.
  TempHome::write(home() / ".ssh" / "config", "Host zeta alpha alpha\n");
  const std::string xml_a =
      R"(<application><sshConfig host="a.example" username="u" customName="Zed"/>)"
      R"(<sshConfig host="b.example" username="u"/></application>)";
  TempHome::write(jetbrains() / "IntelliJIdea2024.1" / "options" / "sshConfigs.xml", xml_a);
  // The same host in two IDE folders has the same alias, so it is listed once.
  TempHome::write(jetbrains() / "PyCharm2024.1" / "options" / "sshConfigs.xml",
                  R"(<application><sshConfig host="b.example" username="u"/></application>)");
  // Truncated XML here and a folder in place of the file below are passed over without failing the
  // list. The OpenSSH config is stricter, as UnreadableConfigurationFailsBothActions shows.
  TempHome::write(jetbrains() / "Broken" / "options" / "sshConfigs.xml", "<application><sshConfig");
  fs::create_directories(jetbrains() / "Folder" / "options" / "sshConfigs.xml");
  TempHome::write(root() / ".idea" / "sshConfigs.xml",
                  R"(<project><sshConfig host="p.example" username="u" port="2022"/></project>)");
  EXPECT_EQ(listed(),
            R"j([{"alias":"Zed (u@a.example:22)","label":"u@a.example","source":"idea"},)j"
            R"({"alias":"u@b.example:22","label":"u@b.example","source":"idea"},)"
            R"({"alias":"u@p.example:2022","label":"u@p.example","source":"idea"},)"
            R"({"alias":"alpha","label":"me@alpha","source":"openssh"},)"
            R"({"alias":"zeta","label":"me@zeta","source":"openssh"}])");
  // An address entry is spelled out with -l and -p, even for port 22, because its alias means
  // nothing to the ssh client.
  EXPECT_EQ(command(json::value{{"source", "idea"}, {"alias", "u@p.example:2022"}}),
            "/bin/sh -t -l u -p 2022 -- p.example @ " + home().string());
  EXPECT_EQ(command(json::value{{"source", "idea"}, {"alias", "Zed (u@a.example:22)"}}),
            "/bin/sh -t -l u -p 22 -- a.example @ " + home().string());
}

TEST_F(SshHosts, ProjectIdeFileMustStayInTheProject) {
  TempHome::write(home_.dir() / "elsewhere.xml",
                  R"(<project><sshConfig host="outside.example" username="u"/></project>)");
  fs::create_directories(root() / ".idea");
  // The link leads out of the project folder, so its target is not read and the host stays
  // unlisted.
  fs::create_symlink(home_.dir() / "elsewhere.xml", root() / ".idea" / "sshConfigs.xml");
  EXPECT_EQ(listed(), "[]");
  // Removes the link and not its target. create_symlink would throw if the name were still taken.
  fs::remove(root() / ".idea" / "sshConfigs.xml");
  TempHome::write(root() / "inside.xml", R"(<project><sshConfig host="inside.example" username="u"/></project>)");
  // A link as such is no obstacle: what counts is where it ends, and this one stays below the
  // project root.
  fs::create_symlink(root() / "inside.xml", root() / ".idea" / "sshConfigs.xml");
  EXPECT_EQ(listed(), R"([{"alias":"u@inside.example:22","label":"u@inside.example","source":"idea"}])");
}

TEST_F(SshHosts, DefaultUserFromTheEnvironment) {
  TempHome::write(home() / ".ssh" / "config", "Host web\n");
  ::unsetenv("USER");
  ::setenv("USERNAME", "fallback", 1);
  EXPECT_EQ(listed(), R"([{"alias":"web","label":"fallback@web","source":"openssh"}])");
  ::setenv("USER", "bad\xFF", 1);
  // The byte 0xFF never occurs in UTF-8, so this USER is passed over just like a missing one and
  // USERNAME is used again.
  EXPECT_EQ(listed(), R"([{"alias":"web","label":"fallback@web","source":"openssh"}])");
  ::unsetenv("USER");
  ::unsetenv("USERNAME");
  // With neither variable usable the label is the alias alone, without an "@".
  EXPECT_EQ(listed(), R"([{"alias":"web","label":"web","source":"openssh"}])");
}

TEST_F(SshHosts, UnreadableConfigurationFailsBothActions) {
  // One byte over the limit of 1048576 (1024 * 1024). The file below with exactly that many bytes
  // is accepted, and as a single comment line it holds no hosts.
  TempHome::write(home() / ".ssh" / "config", std::string(1048577, '#'));
  EXPECT_EQ(listed(), "error: Config exceeds 1 MB");
  EXPECT_EQ(command(json::value{{"source", "openssh"}, {"alias", "web"}}), "error: Config exceeds 1 MB");
  fs::remove(home() / ".ssh" / "config");
  // A folder at the config's path is an error, unlike a missing config, which counts as no hosts.
  fs::create_directories(home() / ".ssh" / "config");
  EXPECT_EQ(listed(), "error: Not a regular file");
  fs::remove(home() / ".ssh" / "config");
  TempHome::write(home() / ".ssh" / "config", std::string(1048576, '#'));
  EXPECT_EQ(listed(), "[]");
}

TEST_F(SshHosts, CommandRequests) {
  TempHome::write(home() / ".ssh" / "config", "Host web\n");
  const json::value web{{"source", "openssh"}, {"alias", "web"}};
  // The source is checked before the alias, so a null request reports the missing source. A value
  // of the wrong type, such as the number 5, is reported as missing. The lengths 8 and 5 passed to
  // std::string keep the embedded NUL, where a plain literal would end at it. Aliases are
  // case-sensitive and must match within the named source.
  struct Case {
    json::value request;
    std::string expected;
  } cases[] = {
      {web, "/bin/sh -t -- web @ " + home().string()},
      {nullptr, "error: 缺少参数 source"},
      {json::value{{"alias", "web"}}, "error: 缺少参数 source"},
      {json::value{{"source", "openssh"}}, "error: 缺少参数 alias"},
      {json::value{{"source", "openssh"}, {"alias", 5}}, "error: 缺少参数 alias"},
      {json::value{{"source", std::string("open\0ssh", 8)}, {"alias", "web"}}, "error: 参数 source 包含空字符"},
      {json::value{{"source", "openssh"}, {"alias", std::string("web\0x", 5)}}, "error: 参数 alias 包含空字符"},
      {json::value{{"source", "vscode"}, {"alias", "web"}}, "error: SSH host is not configured"},
      {json::value{{"source", "openssh"}, {"alias", "WEB"}}, "error: SSH host is not configured"},
  };
  for (const auto& c : cases) EXPECT_EQ(command(c.request), c.expected) << common::json::write(c.request);
  EXPECT_EQ(command(web, home_.dir() / "no-ssh"), "error: System OpenSSH client is unavailable");
  // A folder is refused just like a path that does not exist.
  EXPECT_EQ(command(web, home_.dir()), "error: System OpenSSH client is unavailable");
  // The command starts in the home folder, so without one it fails rather than running elsewhere.
  EXPECT_EQ(show(ssh::command_in({.source = "openssh", .alias = "web"}, root(), std::nullopt)),
            "error: SSH home directory is unavailable");
}

// The "--" ends option parsing, so the name after it cannot be read as an option. For an Alias the
// entry's own alias is the target and "x" does not appear; for an Address the alias is ignored and
// the host is used. A path with a space remains one element.
TEST(SshArguments, EachDestination) {
  const ssh::Destination named = ssh::Alias{"x", std::nullopt};
  EXPECT_EQ(ssh::arguments(named, "web"), (std::vector<std::string>{"-t", "--", "web"}));
  const ssh::Destination with_file = ssh::Alias{"x", fs::path("/etc/ssh/alt config")};
  EXPECT_EQ(ssh::arguments(with_file, "web"),
            (std::vector<std::string>{"-t", "-F", "/etc/ssh/alt config", "--", "web"}));
  const ssh::Destination address = ssh::Address{"h", "u", 2200};
  EXPECT_EQ(ssh::arguments(address, "ignored"),
            (std::vector<std::string>{"-t", "-l", "u", "-p", "2200", "--", "h"}));
}

}  // namespace
