/*
 * Tests how a usable Node.js is recognised, where it is looked for, how its clock is read and how
 * a copy is downloaded and installed. Shell scripts stand in for node in most tests, so version,
 * exit status and delay can be chosen freely. The installation tests share a fixture that serves a
 * version index, a checksum list and a small archive from a local HTTP stub. Each of them changes
 * one part of that setup, calls install and checks the returned text, the questions asked, the
 * events, the requests and the files on disk.
 */
#include "node_runtime/environment/environment.hpp"
#include "node_runtime/environment/provision.hpp"

#include <gtest/gtest.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "../host_environment/fixtures.hpp"
#include "../support/tar_gz.hpp"
#include "common/crypto.hpp"
#include "common/json.hpp"
#include "http_stub.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
namespace ne = node_runtime::environment;
using namespace std::chrono_literals;
using env_test::script;
using env_test::TempDir;
using Entry = test_support::TarEntry;
using test_support::tar_gz;

// ---- compatibility, candidates, clock --------------------------------------------------------

fs::path fake_node(const fs::path& dir, const std::string& body, bool npm = true) {
  // Puts a script named node in dir, with an empty file named npm beside it unless told otherwise,
  // since compatible looks for both.
  const auto node = script(dir / "node", body);
  if (npm) env_test::write_file(dir / "npm", "");
  return node;
}

TEST(Compatible, VersionTable) {
  TempDir dir;
  struct Case {
    std::string output;
    bool expected;
  };
  // Accepted are 20.19 and later within 20, 22.12 and later within 22, and the newer majors;
  // 21.7.3 fails although it is above 20.19. Repeated v's, plus signs and a suffix such as
  // -nightly do no harm, but "v22" lacks a minor version and a leading word makes the text
  // unreadable.
  const Case cases[] = {
      {"v20.19.0", true},  {"v22.12.0", true},   {"v23.0.0", true},  {"v22.12.0-nightly", true},
      {"vv24.1.0", true},  {"+22.+12.0", true},  {"v20.18.1", false}, {"v21.7.3", false},
      {"v22.11.0", false}, {"v18.20.4", false},  {"v22", false},     {"", false},
      {"node 22.12.0", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case gets a numbered directory of its own. The quoted spaces are printed too, so the
    // version must be trimmed before it is read.
    const auto node = fake_node(dir / std::to_string(n++), "echo '  " + c.output + "  '");
    EXPECT_EQ(ne::compatible(node), c.expected) << c.output;
  }
}

TEST(Compatible, NeedsNpmASuccessfulExitAndAnAnswerInTime) {
  TempDir dir;
  EXPECT_FALSE(ne::compatible(fake_node(dir / "no-npm", "echo v22.12.0", false)));
  EXPECT_FALSE(ne::compatible(fake_node(dir / "fails", "echo v22.12.0\nexit 1")));
  EXPECT_FALSE(ne::compatible(dir / "missing/node"));
  // Makes npm a directory, which must not count as having npm even though the version is good.
  fs::create_directories(dir / "npm-dir/npm");
  EXPECT_FALSE(ne::compatible(script(dir / "npm-dir/node", "echo v22.12.0")));
  // npm as a link to its entry script, as in the official archive.
  script(dir / "linked/node", "echo v22.12.0");
  env_test::write_file(dir / "lib/npm-cli.js", "");
  fs::create_symlink("../lib/npm-cli.js", dir / "linked/npm");
  EXPECT_TRUE(ne::compatible(dir / "linked/node"));

  // A version-manager shim that waits for input must not block session opening.
  const auto pids = dir / "pids";
  // The shell writes its own process id first, so the test can follow it later. Should read return
  // at once on a closed input, the sleep still outlasts the 300 ms allowed.
  const auto shim = fake_node(dir / "shim", "echo $$ > '" + pids.string() + "'\nread answer\nsleep 60");
  EXPECT_FALSE(ne::compatible(shim, 300ms));
  const pid_t pid = env_test::read_pid(pids);
  ASSERT_GT(pid, 0);
  // Returning false in time is not enough: the process that was started must be gone as well.
  EXPECT_TRUE(test_support::ended_within(pid));
}

TEST(Candidates, OrderOfPlaces) {
  TempDir dir;
  // Of the four PATH entries, a relative one, an absolute one, an empty one and a dot, only the
  // absolute one may give a candidate. It is expected first in the list.
  env_test::isolate_environment(dir.path(), "relative/bin:" + (dir / "bin").string() + "::.");
  const auto home = dir / "home";
  // The expected order is descending by text and not by number: 9 sorts above 1, so v22.9.0 comes
  // before v22.12.0, and v18.20.4 is last.
  for (const char* v : {"v18.20.4", "v22.12.0", "v22.9.0"}) {
    fs::create_directories(home / ".nvm/versions/node" / v);
  }
  fs::create_directories(dir / "runtime/node/node-v22.12.0-linux-x64");

  const auto list = ne::candidates(dir / "runtime/node");
  // Guards the fixed indexes below.
  ASSERT_GE(list.size(), 3u);
  EXPECT_EQ(list[0], dir / "bin/node");
  EXPECT_EQ(list[1], "/usr/local/bin/node");
  EXPECT_EQ(list[2], "/usr/bin/node");
  for (const auto& p : list) EXPECT_TRUE(p.is_absolute()) << p;

  // A path that is not in the list gets the index list.size(), so it cannot pass as the earlier
  // one of a pair.
  const auto at = [&](const fs::path& p) {
    return std::find(list.begin(), list.end(), p) - list.begin();
  };
  const auto nvm = home / ".nvm/versions/node";
  EXPECT_LT(at(home / ".volta/bin/node"), at(home / ".nvm/current/bin/node"));
  EXPECT_LT(at(home / ".nvm/current/bin/node"), at(nvm / "v22.9.0/bin/node"));
  // The two places within one version directory follow each other directly, before the next
  // version begins.
  EXPECT_EQ(at(nvm / "v22.9.0/bin/node") + 1, at(nvm / "v22.9.0/installation/bin/node"));
  EXPECT_LT(at(nvm / "v22.9.0/bin/node"), at(nvm / "v22.12.0/bin/node"));
  EXPECT_LT(at(nvm / "v22.12.0/bin/node"), at(nvm / "v18.20.4/bin/node"));
  const auto installed = dir / "runtime/node/node-v22.12.0-linux-x64";
  // Copies in the runtime directory come after all other places, and each is tried both at its top
  // level and under bin.
  EXPECT_EQ(list[list.size() - 2], installed / "node");
  EXPECT_EQ(list.back(), installed / "bin/node");
}

const char* const kClockKeys[] = {"currentDate", "currentTime", "locale", "timezone",
                                  "utcOffsetMinutes"};

// Requires exactly the five known keys, each present and null, so a missing or extra key fails as
// well.
bool all_null(const json::object& clock) {
  if (clock.size() != 5) return false;
  for (const char* key : kClockKeys) {
    if (!clock.contains(key) || !clock.at(key).is_null()) return false;
  }
  return true;
}

TEST(Clock, RealNodeAnswers) {
  if (!fs::exists("/usr/bin/node")) GTEST_SKIP() << "no node";
  const auto clock = ne::clock("/usr/bin/node");
  for (const char* key : kClockKeys) EXPECT_TRUE(clock.contains(key)) << key;
  ASSERT_TRUE(clock.at("currentDate").is_string());
  // Ten characters fit a date such as 2025-06-18.
  EXPECT_EQ(clock.at("currentDate").as_string().size(), 10u);
  ASSERT_TRUE(clock.at("currentTime").is_string());
  // The trailing Z marks the time as UTC, which is why the local offset is a separate field.
  EXPECT_TRUE(clock.at("currentTime").as_string().ends_with("Z"));
  EXPECT_TRUE(clock.at("utcOffsetMinutes").is_number());
}

TEST(Clock, AnythingButAnObjectGivesNulls) {
  TempDir dir;
  EXPECT_TRUE(all_null(ne::clock(script(dir / "array", "printf '[1,2]'"))));
  // The output is a valid object, but the exit status of 1 makes it count for nothing.
  EXPECT_TRUE(all_null(ne::clock(script(dir / "fails", "printf '{\"currentDate\":\"x\"}'\nexit 1"))));
  EXPECT_TRUE(all_null(ne::clock(dir / "missing")));
  EXPECT_TRUE(all_null(ne::clock(script(dir / "hangs", "sleep 60"), 300ms)));
  // An object is passed on as it is, even without the expected keys; nothing is filled in or
  // removed.
  const auto odd = ne::clock(script(dir / "odd", "printf '{\"a\":1}'"));
  EXPECT_EQ(odd, (json::object{{"a", 1}}));
}

// ---- installation ---------------------------------------------------------------------------

const std::string kVersion = "v22.12.0";

// The letters are the tar entry kinds: directory, file, symbolic link and hard link. The symbolic
// link's target is relative to its own folder, while the hard link names its target from the root
// of the archive. The lib and include folders have no entries of their own, so unpacking must
// create missing parents. The reported version may differ from the one in the folder name.
std::vector<Entry> node_tree(const std::string& base, const std::string& reported = kVersion) {
  return {
      {base, 'd'},
      {base + "/bin", 'd'},
      {base + "/bin/node", 'f', "#!/bin/sh\necho " + reported + "\n", 0755},
      {base + "/lib/node_modules/npm/bin/npm-cli.js", 'f', "// npm\n"},
      {base + "/bin/npm", 'l', "../lib/node_modules/npm/bin/npm-cli.js"},
      {base + "/include/node/node.h", 'f', "/* header */\n"},
      {base + "/include/node/copy.h", 'h', base + "/include/node/node.h"},
  };
}

class Install : public ::testing::Test {
 public:
  void SetUp() override {
    env_test::isolate_environment(dir.path(), "/usr/bin:/bin");
    // A proxy set in the developer's environment would otherwise receive the requests meant for
    // the local server.
    for (const char* proxy : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "ALL_PROXY",
                              "all_proxy"}) {
      ::unsetenv(proxy);
    }
    // The configured source lies under /mirror and the distribution under /dist, so the recorded
    // paths show which of the two each request went to.
    env_test::write_file(runtime() / "environment.json",
                         R"({"sources":{"node":")" + server.base() + R"(/mirror"}})");
    base = ne::archive_base_name(kVersion);
    file = base + ".tar.gz";
    // The first two entries are newer but have lts set to false, so v22.12.0 is the one to choose.
    // v20.18.0 has LTS status but the wrong major version.
    server.set("/dist/index.json",
               {200, R"([{"version":"v23.5.0","lts":false},{"version":"v22.13.0","lts":false},)"
                     R"({"version":"v22.12.0","lts":"Jod"},{"version":"v20.18.0","lts":"Iron"}])"});
    serve_archive(tar_gz(node_tree(base)));
    options.distribution = server.base() + "/dist";
    options.request_timeout = 30s;
    // Reads consent when the question is asked, so a test can change the answer after SetUp.
    options.ask = [this](const std::string& title, const std::string& message) {
      asked.emplace_back(title, message);
      return consent;
    };
  }

  // Publishes the archive together with a checksum that matches it, unless the caller gives
  // another. The list also holds a line for a different platform and an extra word after the file
  // name, so the right line must be picked by its name.
  void serve_archive(const std::string& bytes, std::optional<std::string> checksum = std::nullopt) {
    archive = bytes;
    server.set("/dist/" + kVersion + "/SHASUMS256.txt",
               {200, std::string(64, 'a') + "  node-v22.12.0-darwin-x64.tar.gz\n" +
                         checksum.value_or(common::sha256_hex(bytes)) + "  " + file + "  extra\n"});
    server.set("/mirror/" + kVersion + "/" + file, {200, bytes});
  }

  fs::path runtime() const { return dir / "data/ai.quorvane.desktop/runtime"; }
  fs::path node_dir() const { return runtime() / "node"; }

  common::Result<fs::path> install() {
    // Records each event and reports success, so the sink itself does not stop an installation.
    const node_runtime::EventSink sink(
        [this](json::object event) -> common::Status {
          events.push_back(std::move(event));
          return {};
        },
        nullptr);
    return ne::install_node(node_dir(), sink, options);
  }

  // Nothing but what was there before the failed attempt.
  void expect_nothing_left() {
    // The node folder does not exist before these attempts, so even an empty one counts as a
    // remainder.
    EXPECT_FALSE(fs::exists(node_dir())) << "node folder left behind";
    EXPECT_FALSE(fs::exists(dir / "escaped"));
  }

  TempDir dir;
  env_test::HttpStub server;
  ne::InstallOptions options;
  std::string base;
  std::string file;
  std::string archive;
  bool consent = true;
  std::vector<std::pair<std::string, std::string>> asked;
  std::vector<json::object> events;
};

TEST_F(Install, DownloadsChecksAndUnpacksIntoTheRuntimeDirectory) {
  const auto installed = install();
  ASSERT_TRUE(installed.has_value()) << installed.error();
  EXPECT_EQ(*installed, node_dir() / base / "bin/node");
  // Runs the unpacked script, which also proves that the npm link leads to a file.
  EXPECT_TRUE(ne::compatible(*installed));
  // The temporary folder used for unpacking must be gone after a success.
  EXPECT_FALSE(fs::exists(node_dir() / "installing"));
  EXPECT_EQ(env_test::read_file(node_dir() / base / "include/node/copy.h"), "/* header */\n");
  EXPECT_TRUE(fs::is_symlink(node_dir() / base / "bin/npm"));
  EXPECT_EQ(fs::status(*installed).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);

  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].first, "本地代码运行环境");
  EXPECT_EQ(asked[0].second,
            "未找到可用的 Node.js（需要 20.19+、22.12+ 或更高版本，并包含 npm）。是否从 " +
                server.base() + "/mirror 下载 Node.js 22 LTS？\n保存位置：" + node_dir().string() +
                "\n不会修改系统 Node 或 PATH。");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(common::json::write(events[0]),
            R"({"message":"正在下载并校验 Node.js，请稍候…","type":"status"})");
  // Index and checksums from the distribution server, the archive from the configured source.
  EXPECT_EQ(server.requests(),
            (std::vector<std::string>{"/dist/index.json", "/dist/v22.12.0/SHASUMS256.txt",
                                      "/mirror/v22.12.0/" + file}));
}

TEST_F(Install, ReplacesAnEarlierCopyAndALeftoverUnpackingFolder) {
  // This file lies in the folder of the very version being installed. It must vanish, which shows
  // that the old copy is replaced and not merged with the new one.
  env_test::write_file(node_dir() / base / "stale", "old");
  env_test::write_file(node_dir() / "installing/junk", "junk");
  // Another version's folder is not part of the replacement and has to survive.
  env_test::write_file(node_dir() / "node-v22.11.0-linux-x64/keep", "other version");
  const auto installed = install();
  ASSERT_TRUE(installed.has_value()) << installed.error();
  EXPECT_FALSE(fs::exists(node_dir() / base / "stale"));
  EXPECT_FALSE(fs::exists(node_dir() / "installing"));
  EXPECT_TRUE(fs::exists(node_dir() / "node-v22.11.0-linux-x64/keep"));
}

TEST_F(Install, FailuresGiveTheirTextsAndLeaveNothingBehind) {
  struct Case {
    std::string name;
    std::function<void(Install&)> arrange;
    std::string error;
  };
  const std::string gz = tar_gz(node_tree(ne::archive_base_name(kVersion)));
  auto big_tree = node_tree(ne::archive_base_name(kVersion));
  // Random bytes hardly compress, so the archive stays large and cutting it in half ends it in the
  // middle of the compressed data. The cut archive is served with its own matching checksum, so
  // the failure comes from unpacking and not from the checksum.
  big_tree.push_back({ne::archive_base_name(kVersion) + "/lib/blob", 'f', common::random_bytes(256 * 1024)});
  const std::string big = tar_gz(big_tree);
  const std::string cut = big.substr(0, big.size() / 2);
  const Case cases[] = {
      {"refused", [](Install& t) { t.consent = false; }, "已取消安装 Node.js"},
      {"no prompt", [](Install& t) { t.options.ask = nullptr; }, "已取消安装 Node.js"},
      {"checksum mismatch",
       [](Install& t) { t.serve_archive(t.archive, common::sha256_hex("something else")); },
       "Node.js 安装包校验失败"},
      {"truncated archive", [&](Install& t) { t.serve_archive(cut); }, "truncated gzip input"},
      {"connection cut short",
       [](Install& t) {
         // Announces 100 bytes more than are sent, the same 100 that the expected message reports
         // as missing.
         t.server.set("/mirror/" + kVersion + "/" + t.file, {200, t.archive, t.archive.size() + 100});
       },
       "Transferred a partial file: transfer closed with 100 bytes remaining to read"},
      {"no checksum line",
       [](Install& t) { t.server.set("/dist/" + kVersion + "/SHASUMS256.txt", {200, "abc  other.tar.gz\n"}); },
       "缺少官方 SHA256 校验值"},
      {"index not a list",
       [](Install& t) { t.server.set("/dist/index.json", {200, R"({"version":"v22.12.0"})"}); },
       "Node 版本信息无效"},
      {"no 22 LTS",
       [](Install& t) {
         // One entry has the right major version without LTS status and the other has LTS status
         // with the wrong major, so neither meets both conditions.
         t.server.set("/dist/index.json", {200, R"([{"version":"v22.12.0","lts":false},{"version":"v20.1.0","lts":"Iron"}])"});
       },
       "未找到 Node.js 22 LTS"},
      {"version that is a path",
       [](Install& t) {
         // The version becomes part of URLs and folder names, so one with path steps in it has to
         // be refused before it is used.
         t.server.set("/dist/index.json", {200, R"([{"version":"v22.1/../../x","lts":"Jod"}])"});
       },
       "Node 版本信息无效"},
      {"archive too large",
       [](Install& t) { t.options.max_archive_bytes = t.archive.size() - 1; },
       "Node 安装包超出大小限制"},
      {"archive missing", [](Install& t) { t.server.set("/mirror/" + kVersion + "/" + t.file, {404, "gone"}); },
       "下载失败：HTTP 404（"},
      {"path outside the target",
       [](Install& t) {
         auto tree = node_tree(t.base);
         tree.push_back({"../escaped", 'f', "x"});
         t.serve_archive(tar_gz(tree));
       },
       "安装包包含目标目录之外的路径：../escaped"},
      {"link outside the target",
       [](Install& t) {
         auto tree = node_tree(t.base);
         // From the bin folder four steps up lead above the unpacking directory, so the link is
         // refused even though nothing is written through it.
         tree.push_back({t.base + "/bin/evil", 'l', "../../../../escaped"});
         t.serve_archive(tar_gz(tree));
       },
       "安装包包含指向目标目录之外的链接：" + ne::archive_base_name(kVersion) + "/bin/evil"},
      {"link through a link",
       [](Install& t) {
         auto tree = node_tree(t.base);
         // Read as plain text, here/../.. climbs from the base folder to its parent, which is
         // still inside the target. But here points to the base folder itself, so following it
         // climbs two levels from there and lands outside. The check must resolve links and not
         // just count path steps.
         tree.push_back({t.base + "/here", 'l', "."});
         tree.push_back({t.base + "/up", 'l', "here/../.."});
         t.serve_archive(tar_gz(tree));
       },
       "安装包包含指向目标目录之外的链接：" + ne::archive_base_name(kVersion) + "/up"},
      {"absolute link", [](Install& t) {
         auto tree = node_tree(t.base);
         tree.push_back({t.base + "/bin/abs", 'l', "/etc/passwd"});
         t.serve_archive(tar_gz(tree));
       },
       "安装包包含指向目标目录之外的链接：" + ne::archive_base_name(kVersion) + "/bin/abs"},
  };
  // All cases share one fixture, so each round first restores consent, prompt, size limit, index
  // and archive. Only then does arrange make its single change; a setting left out here would leak
  // into the next case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Install& t = *this;
    consent = true;
    options.ask = [this](const std::string& title, const std::string& message) {
      asked.emplace_back(title, message);
      return consent;
    };
    options.max_archive_bytes = ne::kMaxArchiveBytes;
    server.set("/dist/index.json",
               {200, R"([{"version":"v22.12.0","lts":"Jod"}])"});
    serve_archive(gz);
    events.clear();
    c.arrange(t);
    const auto installed = install();
    ASSERT_FALSE(installed.has_value());
    // The full text contains the server's port, which is known only at run time; the table holds
    // just its beginning.
    if (c.name == "archive missing") {
      EXPECT_EQ(installed.error(), "下载失败：HTTP 404（" + server.base() + "/mirror/" + kVersion + "/" + file + "）");
    } else {
      EXPECT_EQ(installed.error(), c.error);
    }
    expect_nothing_left();
    // The status event follows consent, so a cancelled attempt sends none. All other failures
    // happen after it and leave exactly one.
    EXPECT_EQ(events.size(), c.error == "已取消安装 Node.js" ? 0u : 1u);
  }
}

TEST_F(Install, RefusalDownloadsNothing) {
  consent = false;
  EXPECT_EQ(install(), std::unexpected(std::string(ne::kCancelled)));
  // Even the version index is not fetched before the user agrees.
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(events.empty());
  expect_nothing_left();
}

TEST_F(Install, ArchiveAtTheLimitIsAccepted) {
  // The limit is inclusive: an archive of exactly this size passes, while the failure table sets
  // it one byte lower and expects a refusal.
  options.max_archive_bytes = archive.size();
  const auto installed = install();
  EXPECT_TRUE(installed.has_value()) << installed.error();
}

TEST_F(Install, UnpackedNodeThatCannotRunIsReported) {
  // The folder is named for v22.12.0 and the checksum matches, but the script reports v18.20.4.
  // The problem therefore shows only in the check after unpacking.
  serve_archive(tar_gz(node_tree(base, "v18.20.4")));
  EXPECT_EQ(install(), std::unexpected(std::string("Node.js 安装后无法运行")));
  // Unlike the failures in the table, this one leaves the unpacked files in place.
  EXPECT_TRUE(fs::exists(node_dir() / base / "bin/node"));
}

TEST_F(Install, SettingsErrorIsReturnedBeforeAsking) {
  env_test::write_file(runtime() / "environment.json", "{broken");
  // The settings name the download source shown in the question, so they have to be read before it
  // can be asked.
  EXPECT_FALSE(install().has_value());
  EXPECT_TRUE(asked.empty());
}

TEST_F(Install, NeverAsksThePromptInstalledForTheProvision) {
  options.ask = nullptr;
  // Static, so the coroutine lambda can use it without a capture.
  static std::atomic<int> prompts{0};
  ne::set_consent_prompt([](std::string, std::string) -> boost::asio::awaitable<bool> {
    ++prompts;
    co_return true;
  });
  // With no prompt in the options the installation counts as refused; it does not fall back to the
  // global prompt, which would have agreed.
  EXPECT_EQ(install(), std::unexpected(std::string(ne::kCancelled)));
  EXPECT_EQ(prompts.load(), 0);
  EXPECT_TRUE(server.requests().empty());
  // The prompt is global state, so it is cleared to keep it out of later tests.
  ne::set_consent_prompt(nullptr);
}

}  // namespace
