/*
 * Checks the reading of ssh client configuration in stages: splitting a line into words, expanding
 * a home path, matching host patterns, picking the label of an alias, listing host names, and
 * gathering lines through Include from real files. The first tests are tables of inputs and
 * expected results that touch no disk, and there lines_of turns config text into the word lists
 * that the label and name functions take. The fixture tests build a temporary home and call
 * read_config or collect on it. Both kinds flatten word lists with joined, so that one string
 * comparison covers words and order.
 */
#include "node_runtime/ssh/config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "temp_home.hpp"

namespace {

namespace fs = std::filesystem;
namespace ssh = node_runtime::ssh;
using testing_home::TempHome;

// An empty word at the end still shows, since its separator is written: Host plus an empty word
// gives "Host|". An empty first word would leave no trace, because the separator depends on the
// text so far being empty.
std::string joined(const ssh::Line& line) {
  std::string out;
  for (const auto& word : line) out += (out.empty() ? "" : "|") + word;
  return out;
}

std::string joined(const std::vector<ssh::Line>& lines) {
  std::string out;
  for (const auto& line : lines) out += (out.empty() ? "" : "\n") + joined(line);
  return out;
}

// The equals sign separates just the keyword from its values: "HostName = a=b" keeps "a=b" whole,
// and the "=" in "LocalForward a = b" stays a word. A # starts a comment at the start of a word,
// so "bo#b" survives, as does a # within quotes. Quotes may open in mid-word, an unclosed one runs
// to the end of the line, and an empty quoted word is dropped.
TEST(SshWords, SplitsLikeTheClient) {
  struct Case {
    std::string line;
    std::string words;  // joined with "|"
  } cases[] = {
      {"Host web db", "Host|web|db"},
      {"  Host\tweb \r", "Host|web"},
      {"Host=web", "Host|web"},
      {"Host = web", "Host|web"},
      {"Host =web", "Host|web"},
      {"Host= =web", "Host|web"},
      {"HostName = a=b", "HostName|a=b"},
      {"LocalForward a = b", "LocalForward|a|=|b"},
      {"=web", "web"},
      {"# a comment", ""},
      {"   # indented comment", ""},
      {"User bob # trailing comment", "User|bob"},
      {"User bo#b", "User|bo#b"},
      {"IdentityFile \"/keys/with space/id\"", "IdentityFile|/keys/with space/id"},
      {"Host a\"b c\"d", "Host|ab cd"},
      {"Host \"\"", "Host"},
      {"Host \"# not a comment\"", "Host|# not a comment"},
      {"Host \"unclosed word", "Host|unclosed word"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(joined(ssh::words(c.line)), c.words) << c.line;
}

// The backslash form counts as a leading tilde slash too. A lone "~" and another user's "~other"
// come back unchanged.
TEST(SshHomePath, ExpandsOnlyALeadingTildeSlash) {
  const fs::path home = "/home/u";
  EXPECT_EQ(ssh::home_path("~/x/config", home), "/home/u/x/config");
  EXPECT_EQ(ssh::home_path("~\\x", home), "/home/u/x");
  EXPECT_EQ(ssh::home_path("~", home), "~");
  EXPECT_EQ(ssh::home_path("~other/x", home), "~other/x");
  EXPECT_EQ(ssh::home_path("rel/x", home), "rel/x");
  EXPECT_EQ(ssh::home_path("/abs", home), "/abs");
}

// Matching ignores case, and * also matches a slash and a leading dot. "**" is valid as the whole
// pattern but invalid after other text, as in "a**".
TEST(SshGlob, HostPatterns) {
  struct Case {
    std::string pattern;
    std::string text;
    int expected;  // 1 match, 0 no match, -1 invalid pattern
  } cases[] = {
      {"*", "web", 1},         {"*", ".hidden", 1},     {"a*", "a/b", 1},        {"w?b", "web", 1},
      {"w?b", "wb", 0},        {"WEB", "web", 1},       {"web", "WEB", 1},       {"*.example.com", "a.example.com", 1},
      {"*.example.com", "example.com", 0},              {"[a-c]x", "Bx", 1},     {"[!a-c]x", "dx", 1},
      {"[!a-c]x", "ax", 0},    {"[]]", "]", 1},         {"[abc", "a", -1},       {"a**", "a", -1},
      {"**", "x", 1},          {"***", "x", -1},        {"prod-*-db", "prod-eu-db", 1},
      {"prod-*-db", "prod-eu-web", 0},                  {"", "", 1},             {"", "x", 0},
  };
  for (const auto& c : cases) {
    const auto matched = ssh::glob_match(c.pattern, c.text);
    // The outer test tells whether the pattern was valid, the inner value whether it matched;
    // folding both into one int keeps an invalid pattern distinct from a plain mismatch.
    const int got = matched ? (*matched ? 1 : 0) : -1;
    EXPECT_EQ(got, c.expected) << c.pattern << " ~ " << c.text;
  }
}

// Cuts at newlines alone, so a carriage return reaches ssh::words. Blank and comment lines yield
// no words and are left out. A last line without a newline is still taken, after which the rest
// becomes empty and the loop ends.
std::vector<ssh::Line> lines_of(std::string_view text) {
  std::vector<ssh::Line> out;
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    auto words = ssh::words(rest.substr(0, end));
    if (!words.empty()) out.push_back(std::move(words));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  return out;
}

// The first value that applies wins, so "User early" before any Host beats a later "User late". A
// HostName without a value does not count as the first. A negated pattern overrules a match on the
// same Host line, and one standing alone matches nothing. "Match all" applies when nothing follows
// it; the other Match lines here apply to no alias. The default user fills in when no User
// applied, and an empty one leaves out the "@".
TEST(SshLabel, HostNameAndUserThatApply) {
  struct Case {
    std::string config;
    std::string alias;
    std::string default_user;
    std::string label;
  } cases[] = {
      {"Host web db\n  HostName 10.0.0.%h\n", "web", "", "10.0.0.web"},
      {"Host web db\n  HostName 10.0.0.%h\n  User deploy\n", "db", "me", "deploy@10.0.0.db"},
      {"Host web\n", "web", "me", "me@web"},
      {"Host web\n", "web", "", "web"},
      {"Host web\n  HostName %h.%h.lan\n", "web", "", "web.web.lan"},
      // Settings before the first Host apply to every alias.
      {"User early\nHost web\n  User late\n", "web", "me", "early@web"},
      {"Host *\n  User everyone\n", "web", "me", "everyone@web"},
      {"Host web\n  User first\nHost *\n  User everyone\n", "web", "", "first@web"},
      {"Host * !bastion\n  User everyone\n", "bastion", "me", "me@bastion"},
      {"Host * !bastion\n  User everyone\n", "web", "me", "everyone@web"},
      {"Host !bastion\n  User nobody-matches\n", "web", "", "web"},
      {"Host\n  User none\n", "web", "", "web"},
      {"Match host web\n  User matched\n", "web", "", "web"},
      {"Host other\nMatch all\n  User all-of-them\n", "web", "", "all-of-them@web"},
      {"Match ALL\n  HostName h.example\n", "web", "", "h.example"},
      {"Match all extra\n  User x\n", "web", "", "web"},
      {"Host WEB\n  HostName upper.example\n", "web", "", "upper.example"},
      {"Host web\n  HostName\n  HostName second\n", "web", "", "second"},
      {"Host [abc\n  User broken\nHost web\n  User fine\n", "web", "", "fine@web"},
      {"hOsT web\n  hOsTnAmE mixed.case\n  uSeR x\n", "web", "", "x@mixed.case"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ssh::alias_label(c.alias, lines_of(c.config), c.default_user), c.label) << c.config;
  }
}

// Wildcards, negated patterns and names with a leading dash are left out, while a colon or an
// underscore is kept. The lower-case "host" line counts, the HostName line does not.
TEST(SshHostNames, PlainNamesOnly) {
  const auto lines = lines_of("Host web *.lan !bastion -bad db.example:22 a_b\nHostName x\nhost second\n");
  std::string names;
  for (const auto& name : ssh::host_names(lines)) names += name + " ";
  EXPECT_EQ(names, "web db.example:22 a_b second ");
}

class SshConfigFiles : public ::testing::Test {
 protected:
  fs::path home() const { return home_.dir() / "home"; }
  fs::path dot_ssh() const { return home() / ".ssh"; }
  ssh::ReadResult<std::vector<ssh::Line>> collect(const fs::path& file) {
    // A fresh set for each call matters: files already visited are not read again, so a set shared
    // between calls could hide a file that an earlier collect had reached.
    std::set<fs::path> visited;
    std::vector<ssh::Line> lines;
    auto done = ssh::collect(file, home(), visited, lines);
    if (!done) return std::unexpected(done.error());
    return lines;
  }
  TempHome home_;
};

// The limit is inclusive: a file of exactly kMaxConfigBytes is read, one byte more fails. A link
// to a regular file is followed. The error flag not_found is set for the missing path but not for
// a path that runs through a regular file.
TEST_F(SshConfigFiles, ReadConfigLimitsAndKinds) {
  const fs::path exact = home_.dir() / "exact";
  const fs::path over = home_.dir() / "over";
  TempHome::write(exact, std::string(ssh::kMaxConfigBytes, '#'));
  TempHome::write(over, std::string(ssh::kMaxConfigBytes + 1, '#'));
  TempHome::write(home_.dir() / "latin1", "Host caf\xE9\n");
  // Nothing ever writes to this pipe, so a reader that opened it in blocking mode would hang the
  // test instead of failing it.
  ASSERT_EQ(::mkfifo((home_.dir() / "fifo").c_str(), 0600), 0);
  fs::create_symlink(exact, home_.dir() / "link");

  auto read = ssh::read_config(exact);
  ASSERT_TRUE(read.has_value()) << read.error().text;
  EXPECT_EQ(read->size(), ssh::kMaxConfigBytes);
  EXPECT_TRUE(ssh::read_config(home_.dir() / "link").has_value());

  struct Case {
    fs::path path;
    std::string error;
    bool not_found;
  } cases[] = {
      {over, "Config exceeds 1 MB", false},
      {home_.dir() / "latin1", "stream did not contain valid UTF-8", false},
      {home_.dir(), "Not a regular file", false},
      {home_.dir() / "fifo", "Not a regular file", false},
      {home_.dir() / "missing", "No such file or directory (os error 2)", true},
      {home_.dir() / "exact" / "below", "Not a directory (os error 20)", false},
  };
  for (const auto& c : cases) {
    auto failed = ssh::read_config(c.path);
    ASSERT_FALSE(failed.has_value()) << c.path;
    EXPECT_EQ(failed.error().text, c.error) << c.path;
    EXPECT_EQ(failed.error().not_found, c.not_found) << c.path;
  }
}

// The files are created in another order than their names sort, so creation order would not pass.
// Digits sort before letters, hence 10-first leads. The folder that the pattern also matches adds
// nothing, and included lines stand where their Include stood.
TEST_F(SshConfigFiles, IncludeReadsMatchesInNameOrderInPlace) {
  TempHome::write(dot_ssh() / "config",
                  "Host top\nInclude config.d/*\nHost after\nInclude ~/abs-target \"" +
                      (home_.dir() / "elsewhere").string() + "\"\n");
  TempHome::write(dot_ssh() / "config.d" / "b.conf", "Host b\n");
  TempHome::write(dot_ssh() / "config.d" / "a.conf", "Host a\n");
  TempHome::write(dot_ssh() / "config.d" / "10-first", "Host ten\n");
  fs::create_directories(dot_ssh() / "config.d" / "z-folder");
  TempHome::write(home() / "abs-target", "Host home-relative\n");
  TempHome::write(home_.dir() / "elsewhere", "Host absolute\n");
  auto lines = collect(dot_ssh() / "config");
  ASSERT_TRUE(lines.has_value()) << lines.error().text;
  EXPECT_EQ(joined(*lines), "Host|top\nHost|ten\nHost|a\nHost|b\nHost|after\nHost|home-relative\nHost|absolute");
}

// The top file is reached again both by its relative name and through the tilde path, and both
// must count as the same file.
TEST_F(SshConfigFiles, IncludeCyclesAreReadOnce) {
  TempHome::write(dot_ssh() / "config", "Host one\nInclude config\nInclude other\n");
  TempHome::write(dot_ssh() / "other", "Host two\nInclude ~/.ssh/config\nInclude other\n");
  auto lines = collect(dot_ssh() / "config");
  ASSERT_TRUE(lines.has_value()) << lines.error().text;
  EXPECT_EQ(joined(*lines), "Host|one\nHost|two");
}

// Files level0 to level19 exist, so the chain ends by the depth limit and not at a missing file:
// the top plus 16 included levels gives 17 lines, h0 to h16. Going too deep drops the rest without
// an error.
TEST_F(SshConfigFiles, IncludeChainStopsSixteenLevelsBelowTheTop) {
  for (int i = 0; i < 20; ++i) {
    TempHome::write(dot_ssh() / ("level" + std::to_string(i)),
                    "Host h" + std::to_string(i) + "\nInclude level" + std::to_string(i + 1) + "\n");
  }
  auto lines = collect(dot_ssh() / "level0");
  ASSERT_TRUE(lines.has_value()) << lines.error().text;
  ASSERT_EQ(lines->size(), 17u);
  EXPECT_EQ(joined(lines->back()), "Host|h16");
}

// The same oversized file is skipped when included but is an error when it is the top file, as is
// a missing one.
TEST_F(SshConfigFiles, IncludedFailuresAreSkippedTheTopFileFails) {
  TempHome::write(dot_ssh() / "config", "Host kept\nInclude missing big\nHost also-kept\n");
  TempHome::write(dot_ssh() / "big", std::string(ssh::kMaxConfigBytes + 1, ' '));
  auto lines = collect(dot_ssh() / "config");
  ASSERT_TRUE(lines.has_value()) << lines.error().text;
  EXPECT_EQ(joined(*lines), "Host|kept\nHost|also-kept");

  auto missing = collect(dot_ssh() / "nothing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().not_found);
  auto big = collect(dot_ssh() / "big");
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().text, "Config exceeds 1 MB");
  EXPECT_FALSE(big.error().not_found);
}

TEST_F(SshConfigFiles, AtMost128FilesPerSource) {
  std::string top;
  for (int i = 0; i < 200; ++i) {
    // Zero padding makes name order equal number order (part007, part042, part126), which the
    // checks on the first and last line rely on.
    const std::string name = "part" + std::string(i < 10 ? "00" : i < 100 ? "0" : "") + std::to_string(i);
    TempHome::write(dot_ssh() / "parts" / name, "Host " + name + "\n");
  }
  TempHome::write(dot_ssh() / "config", "Include parts/*\n");
  auto lines = collect(dot_ssh() / "config");
  ASSERT_TRUE(lines.has_value()) << lines.error().text;
  // The top file and 127 included ones; the first matches in name order.
  ASSERT_EQ(lines->size(), 127u);
  EXPECT_EQ(joined(lines->front()), "Host|part000");
  EXPECT_EQ(joined(lines->back()), "Host|part126");
}

// Byte order marks are removed at the start of later lines too, even two in a row. The carriage
// return before a newline goes, but the one inside the quotes stays part of the word.
TEST_F(SshConfigFiles, ByteOrderMarksAndLineEnds) {
  TempHome::write(dot_ssh() / "config", "\xEF\xBB\xBFHost bom\r\n\xEF\xBB\xBF\xEF\xBB\xBFUser u\r\nHost \"q\r\"\n");
  auto lines = collect(dot_ssh() / "config");
  ASSERT_TRUE(lines.has_value()) << lines.error().text;
  EXPECT_EQ(joined(*lines), "Host|bom\nUser|u\nHost|q\r");
}

}  // namespace
