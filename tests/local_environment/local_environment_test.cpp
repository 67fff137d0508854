#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <sstream>
#include <thread>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "../host_environment/fixtures.hpp"
#include "../support/time_scale.hpp"
#include "records.hpp"
#include "common/json.hpp"
#include "host_environment/runtimes.hpp"
#include "local_environment/detection.hpp"
#include "local_environment/probe.hpp"
#include "local_environment/settings.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using env_test::script;
using env_test::TempDir;

using env_records::detect_json;
using env_records::probe_json;

class Environment : public env_records::IsolatedEnvironment {
 protected:
  void store(const std::string& text) { env_test::write_file(settings_file(), text); }
  json::value stored() const {
    return *common::json::parse(env_test::read_file(settings_file()));
  }
  local_environment::EnvironmentState state;
};

// ---- settings -------------------------------------------------------------------------------

TEST_F(Environment, MissingSettingsFileGivesOfficialDefaults) {
  const auto settings = local_environment::settings();
  ASSERT_TRUE(settings.has_value());
  EXPECT_EQ(*settings, local_environment::Settings{});
  EXPECT_EQ(local_environment::sources(*settings), local_environment::official_sources());
  EXPECT_EQ(local_environment::config_path().value(), settings_file());
}

TEST_F(Environment, UpdatesKeepEveryOtherMember) {
  store(R"({"node":"/n","python":"/p","sources":{"npm":"https://r.example"},"future":{"x":[1,2]}})");
  struct Step {
    std::string key;
    json::value value;
  };
  const Step steps[] = {{"locale", "zh-CN"}, {"node", nullptr}, {"python", "/opt/py/bin/python3"}};
  json::object expected = stored().as_object();
  for (const auto& step : steps) {
    ASSERT_TRUE(local_environment::update_setting(state, step.key, step.value).has_value());
    expected[step.key] = step.value;
    EXPECT_EQ(stored(), json::value(expected)) << step.key;
  }
  EXPECT_FALSE(fs::exists(runtime() / "environment.json.tmp"));
}

TEST_F(Environment, FirstUpdateCreatesTheFileAndNullCountsAsEmpty) {
  ASSERT_TRUE(local_environment::update_setting(state, "locale", "en-US").has_value());
  EXPECT_EQ(stored(), json::value(json::object{{"locale", "en-US"}}));
  store("null");
  ASSERT_TRUE(local_environment::update_setting(state, "node", "/n").has_value());
  EXPECT_EQ(stored(), json::value(json::object{{"node", "/n"}}));
}

TEST_F(Environment, BrokenOrForeignFilesAreNeverOverwritten) {
  for (const std::string content : {"{\"node\": ", "[1,2]", "\"text\""}) {
    store(content);
    const auto updated = local_environment::update_setting(state, "locale", "zh");
    EXPECT_FALSE(updated.has_value()) << content;
    EXPECT_EQ(env_test::read_file(settings_file()), content);
  }
  store("[1,2]");
  EXPECT_EQ(local_environment::update_setting(state, "locale", "zh").error(), "环境设置文件格式无效");
  store("{\"node\": ");
  EXPECT_FALSE(local_environment::settings().has_value());
  EXPECT_FALSE(local_environment::configured_python().has_value());
  EXPECT_FALSE(local_environment::package_sources().has_value());
}

// The file is read once into Settings: members of another type, empty or NUL-holding
// executables and a "sources" that is no object read as missing.
TEST(Settings, ReadOnceIntoTypedMembers) {
  using S = local_environment::Settings;
  struct Case {
    std::string stored;
    S expected;
  };
  const Case cases[] = {
      {"{}", S{}},
      {"null", S{}},
      {"[1,2]", S{}},
      {R"("text")", S{}},
      {R"({"node":"/n","python":"/p","locale":"zh-CN"})",
       S{.node = "/n", .python = "/p", .locale = "zh-CN"}},
      {R"({"node":"","python":"/p\u0000x","locale":7})", S{}},
      {R"({"node":5,"python":null,"locale":""})", S{.locale = ""}},
      {R"({"sources":{"node":"https://n.example","python":"","pypi":3,"npm":null,"x":"y"}})",
       S{.sources = {.node = "https://n.example", .python = ""}}},
      {R"({"sources":["https://n.example"]})", S{}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(local_environment::parse_settings(*common::json::parse(c.stored)), c.expected)
        << c.stored;
  }
}

// The typed writers replace their own member only: what the host does not know, in the file
// and in the members it reads, is written back as it was; what they store reads back the same.
TEST_F(Environment, TypedWritersRoundTripAndKeepUnknownMembers) {
  store(R"({"future":{"x":[1,2.5,"z"]},"locale":"en","node":7,"sources":{"npm":"https://r.example"}})");
  const local_environment::DownloadSources chosen{.node = "https://n.example/dist",
                                                  .python = "https://p.example/releases",
                                                  .pypi = "https://i.example/simple",
                                                  .npm = "https://r.example"};
  ASSERT_TRUE(local_environment::store_locale(state, "zh-TW").has_value());
  ASSERT_TRUE(local_environment::store_executable(state, "python", "/opt/py/bin/python3").has_value());
  ASSERT_TRUE(local_environment::store_executable(state, "node", std::nullopt).has_value());
  ASSERT_TRUE(local_environment::store_sources(state, chosen).has_value());
  EXPECT_EQ(env_test::read_file(settings_file()),
            R"({"future":{"x":[1,2.5,"z"]},"locale":"zh-TW","node":null,)"
            R"("python":"/opt/py/bin/python3","sources":{"node":"https://n.example/dist",)"
            R"("npm":"https://r.example","pypi":"https://i.example/simple",)"
            R"("python":"https://p.example/releases"}})");
  const auto read = local_environment::settings();
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(read->locale, "zh-TW");
  EXPECT_EQ(read->node, std::nullopt);
  EXPECT_EQ(read->python, "/opt/py/bin/python3");
  EXPECT_EQ(local_environment::sources(*read), chosen);
  EXPECT_EQ(local_environment::package_sources(), common::Result<local_environment::DownloadSources>(chosen));
}

TEST_F(Environment, ConcurrentUpdatesLoseNothing) {
  std::vector<std::jthread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([this, i] {
      ASSERT_TRUE(local_environment::update_setting(state, "k" + std::to_string(i), i).has_value());
    });
  }
  threads.clear();
  EXPECT_EQ(stored().as_object().size(), 8u);
}

TEST(Sources, ChosenByLocaleAndByStoredValues) {
  const auto official = local_environment::to_json(local_environment::official_sources());
  const auto mirror = local_environment::to_json(local_environment::mirror_sources());
  struct Case {
    std::string settings;
    json::object expected;
  };
  json::object mixed = official;
  mixed["node"] = "https://n.example/dist";
  mixed["python"] = "";
  json::object mixed_zh = mirror;
  mixed_zh["pypi"] = "https://p.example/simple";
  const Case cases[] = {
      {"{}", official},
      {R"({"locale":"zh-CN"})", mirror},
      {R"({"locale":"ZH-TW"})", mirror},
      {R"({"locale":"zh"})", mirror},
      {R"({"locale":"en-US"})", official},
      {R"({"locale":"z"})", official},
      {R"({"locale":7})", official},
      {"null", official},
      {"[1]", official},
      {R"({"sources":{"node":"https://n.example/dist","python":"","npm":5}})", mixed},
      {R"({"locale":"zh-Hans","sources":{"pypi":"https://p.example/simple","npm":null}})", mixed_zh},
      {R"({"sources":"https://x.example"})", official},
  };
  for (const auto& c : cases) {
    const auto settings = local_environment::parse_settings(*common::json::parse(c.settings));
    EXPECT_EQ(local_environment::to_json(local_environment::sources(settings)), c.expected)
        << c.settings;
  }
  for (const auto& set : {official, mirror}) {
    for (const auto& [key, value] : set) {
      EXPECT_TRUE(local_environment::validate_source(value.as_string()).has_value()) << value;
    }
  }
  EXPECT_TRUE(official.at("node").as_string().ends_with("/dist"));
  EXPECT_TRUE(mirror.at("node").as_string().ends_with("/mirrors/node"));
  EXPECT_TRUE(mirror.at("python").as_string().ends_with("/github-release/astral-sh/python-build-standalone"));
  EXPECT_TRUE(official.at("python").as_string().ends_with("/astral-sh/python-build-standalone/releases/download"));
}

TEST(ValidateSource, AcceptsPlainHttpsBases) {
  const std::string refused(local_environment::kSourceRefused);
  struct Case {
    std::string input;
    std::optional<std::string> accepted;  // nullopt: refused with the source message
  };
  const Case cases[] = {
      {"  https://mirror.example/node//  ", "https://mirror.example/node"},
      {"https://mirror.example", "https://mirror.example"},
      {"HTTPS://Mirror.Example/x/", "HTTPS://Mirror.Example/x"},
      {"https://mirror.example:8443/a", "https://mirror.example:8443/a"},
      {"http://mirror.example/node", std::nullopt},
      {"https://user@mirror.example/node", std::nullopt},
      {"https://user:secret@mirror.example/node", std::nullopt},
      {"https://:secret@mirror.example/node", std::nullopt},
      {"https://mirror.example/node?", std::nullopt},
      {"https://mirror.example/node?a=1", std::nullopt},
      {"https://mirror.example/node#top", std::nullopt},
      {"ftp://mirror.example/node", std::nullopt},
      {"file:///etc/passwd", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto result = local_environment::validate_source(c.input);
    if (c.accepted) {
      EXPECT_EQ(result, *c.accepted) << c.input;
    } else {
      EXPECT_EQ((result ? std::string("<accepted>") : result.error()), refused) << c.input;
    }
  }
  for (const std::string not_url : {"not a url", "", "mirror.example/node"}) {
    const auto result = local_environment::validate_source(not_url);
    ASSERT_FALSE(result.has_value()) << not_url;
    EXPECT_NE(result.error(), refused) << not_url;
    EXPECT_TRUE(result.error().starts_with("下载源地址无效：")) << result.error();
  }
}

// Addresses are read like a browser reads them; what is stored is the text as typed.
TEST(ValidateSource, ReadsAddressesLikeABrowser) {
  const std::string refused(local_environment::kSourceRefused);
  struct Case {
    std::string input, expected;  // expected: the stored text, or the error
  };
  const Case cases[] = {
      {"https://镜像.example/节点/", "https://镜像.example/节点"},
      {"https://mirror.example/my mirrors/node", "https://mirror.example/my mirrors/node"},
      {"https://mirror.example/a|b^c/", "https://mirror.example/a|b^c"},
      {"https://MIRROR.example:443/simple", "https://MIRROR.example:443/simple"},
      {"https://mirror.example/中文?", refused},
      {"https://镜像.example/#", refused},
      {"https://用户@mirror.example/node", refused},
      {"https://exa mple.com/", "下载源地址无效：网址的主机名含有不允许的字符"},
      {"https://mirror.example:99999/", "下载源地址无效：网址的端口无效"},
  };
  for (const auto& c : cases) {
    const auto result = local_environment::validate_source(c.input);
    EXPECT_EQ(result ? *result : result.error(), c.expected) << c.input;
  }
}

TEST(Catalogue, NamesInOrderAndRequestsChecked) {
  const auto names = local_environment::python_packages();
  EXPECT_EQ(names.size(), 105u);
  EXPECT_EQ(names.front(), "requests");
  EXPECT_EQ(names.back(), "gallery-dl");
  EXPECT_NE(std::find(names.begin(), names.end(), "xlrd>=2.0.1"), names.end());
  EXPECT_EQ(local_environment::python_catalogue().size(), 22u);

  using V = std::vector<std::string>;
  const std::string unsupported(local_environment::kUnsupportedPackage);
  EXPECT_EQ(local_environment::validate_python_packages({"numpy", "numpy", "pandas"}),
            (V{"numpy", "pandas"}));
  EXPECT_EQ(local_environment::validate_python_packages({}), V{});
  EXPECT_EQ(local_environment::validate_python_packages({"xlrd>=2.0.1", "PyPDF2"}),
            (V{"xlrd>=2.0.1", "PyPDF2"}));
  for (const V& bad : {V{"Numpy"}, V{"xlrd"}, V{"numpy", "evil; rm -rf /"}, V{"--index-url=x"}}) {
    EXPECT_EQ(local_environment::validate_python_packages(bad), std::unexpected(unsupported));
  }
}

TEST_F(Environment, ConfiguredPythonIsANonEmptyText) {
  struct Case {
    std::string settings;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {R"({"python":"/usr/bin/python3"})", "/usr/bin/python3"},
      {R"({"python":""})", std::nullopt},
      {R"({"python":null})", std::nullopt},
      {R"({"python":3})", std::nullopt},
      {R"({})", std::nullopt},
  };
  for (const auto& c : cases) {
    store(c.settings);
    EXPECT_EQ(local_environment::configured_python(), common::Result<std::optional<std::string>>(c.expected)) << c.settings;
  }
}

TEST(Progress, RecordReplacesTheLastOne) {
  local_environment::EnvironmentState state;
  EXPECT_TRUE(local_environment::last_progress(state).is_null());
  local_environment::progress(state, "node", "download", 10, 100, "https://x.example/a", "");
  local_environment::progress(state, "python", "resolve", 0, std::nullopt, "", "");
  EXPECT_EQ(common::json::write(local_environment::last_progress(state)),
            R"({"downloaded":0,"kind":"python","message":"","phase":"resolve","total":null,"url":""})");
}

// ---- output and probes ----------------------------------------------------------------------

TEST_F(Environment, OutputTrimsAndReportsFailures) {
  const auto ok = script(dir / "ok", "printf '  hello \\n\\n'\necho ignored >&2");
  EXPECT_EQ(local_environment::output(ok, {}, 5s), "hello");
  const auto noisy = script(dir / "noisy", "i=0\nwhile [ $i -lt 3000 ]; do printf x >&2; i=$((i+1)); done\nexit 1");
  EXPECT_EQ(local_environment::output(noisy, {}, 5s), std::unexpected(std::string(2000, 'x')));
  const auto wide = script(dir / "wide", "i=0\nwhile [ $i -lt 2001 ]; do printf '中' >&2; i=$((i+1)); done\nexit 3");
  std::string wide_expected;
  for (int i = 0; i < 2000; ++i) wide_expected += "中";
  EXPECT_EQ(local_environment::output(wide, {}, 5s), std::unexpected(wide_expected));
  const auto silent = script(dir / "silent", "echo out\nexit 2");
  EXPECT_EQ(local_environment::output(silent, {}, 5s), std::unexpected(std::string()));
  EXPECT_EQ(local_environment::output(dir / "missing", {}, 5s),
            std::unexpected(std::string("No such file or directory (os error 2)")));
}

TEST_F(Environment, OutputTimeOutKillsTheChild) {
  const auto pids = dir / "pids";
  const auto hangs = script(dir / "hangs", "echo $$ > '" + pids.string() + "'\nsleep 60");
  EXPECT_EQ(local_environment::output(hangs, {}, 300ms),
            std::unexpected(std::string(local_environment::kCommandTimedOut)));
  const pid_t pid = env_test::read_pid(pids);
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(test_support::ended_within(pid));
}

// A fake Node.js: answers the probe script with `answer` and npm/npx with a version.
fs::path fake_node(const fs::path& dir, const std::string& answer, bool with_npm = true) {
  const auto node = script(dir / "bin/node", "if [ \"$1\" = -p ]; then printf '%s' '" + answer +
                                                 "'; else echo 10.9.2; fi");
  if (with_npm) {
    env_test::write_file(dir / "lib/node_modules/npm/bin/npm-cli.js", "");
    env_test::write_file(dir / "lib/node_modules/npm/bin/npx-cli.js", "");
  }
  return node;
}

TEST_F(Environment, NodeProbeJudgesTheMajorVersion) {
  struct Case {
    std::string version_json;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {R"("18.20.4")", "Node.js 版本过旧，需要 20 或更高版本"},
      {R"("20.0.0")", std::nullopt},
      {R"("22")", std::nullopt},
      {R"("v22.12.0")", "Node.js 版本过旧，需要 20 或更高版本"},
      {R"(22)", "Node.js 版本无效"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const auto base = dir / ("n" + std::to_string(n++));
    const auto node = fake_node(base, R"({"version":)" + c.version_json + R"(,"path":"/opt/node/bin/node"})");
    const auto record = probe_json("node", node);
    if (c.error) {
      EXPECT_EQ(record, std::unexpected(*c.error)) << c.version_json;
    } else {
      ASSERT_TRUE(record.has_value()) << c.version_json << ": " << record.error();
      EXPECT_EQ(record->at("path"), json::value("/opt/node/bin/node"));
    }
  }
  const auto no_path = fake_node(dir / "np", R"({"version":"22.12.0"})");
  EXPECT_EQ(probe_json("node", no_path), std::unexpected(std::string("Node.js 路径无效")));
  const auto not_json = fake_node(dir / "nj", "v22.12.0");
  EXPECT_EQ(probe_json("node", not_json),
            std::unexpected(not_json.string() + " 的版本信息无法读取: " +
                            common::json::parse("v22.12.0").error()));
}

TEST_F(Environment, NodeProbeChecksNpmAndNpxBesideTheReportedPath) {
  const auto node = dir / "with/bin/node";
  fake_node(dir / "with", R"({"version":"22.12.0","path":")" + node.string() + R"("})");
  const auto record = probe_json("node", node);
  ASSERT_TRUE(record.has_value()) << record.error();
  EXPECT_EQ(common::json::write(*record),
            R"({"available":true,"checks":[{"available":true,"name":"npm","version":"10.9.2"},)"
            R"({"available":true,"name":"npx","version":"10.9.2"}],"kind":"node","path":")" +
                node.string() + R"(","version":"22.12.0"})");

  const auto bare = dir / "bare/bin/node";
  fake_node(dir / "bare", R"({"version":"22.12.0","path":")" + bare.string() + R"("})", false);
  const auto without = probe_json("node", bare);
  ASSERT_TRUE(without.has_value());
  EXPECT_EQ(common::json::write(without->at("checks")),
            R"([{"available":false,"name":"npm","version":null},{"available":false,"name":"npx","version":null}])");

  // The checks belong to the path Node.js reports, not to the probed file: a Node.js whose
  // own npm answers 1.0.0 but which reports `node` gets the checks of `node` (10.9.2).
  const auto other = script(dir / "other/bin/node",
                            "if [ \"$1\" = -p ]; then sleep 0.3; printf '%s' '{\"version\":\"22.12.0\",\"path\":\"" +
                                node.string() + "\"}'; else echo 1.0.0; fi");
  env_test::write_file(dir / "other/lib/node_modules/npm/bin/npm-cli.js", "");
  env_test::write_file(dir / "other/lib/node_modules/npm/bin/npx-cli.js", "");
  const auto moved = probe_json("node", other);
  ASSERT_TRUE(moved.has_value()) << moved.error();
  EXPECT_EQ(moved->at("checks"), record->at("checks"));
}

TEST_F(Environment, RealNodeProbe) {
  if (!fs::exists("/usr/bin/node")) GTEST_SKIP() << "no node";
  const auto record = probe_json("node", "/usr/bin/node");
  ASSERT_TRUE(record.has_value()) << record.error();
  EXPECT_EQ(record->at("kind"), json::value("node"));
  EXPECT_TRUE(record->at("version").is_string());
}

// A stand-in for a Python interpreter: a shell script that takes -P, as Python 3.11 and later
// do, and then runs `body` with the other arguments.
fs::path python_script(const fs::path& path, const std::string& body) {
  return script(path, "if [ \"$1\" = -P ]; then shift; fi\n" + body);
}

// A failure's text shows what the program wrote with its control characters escaped ("\r\n" is
// a line break), and the executable's name on one line.
TEST_F(Environment, FailureTextsShowControlCharactersEscaped) {
  const auto noisy =
      script(dir / "noisy", R"(printf 'a\000b\033[31mc\r\nd\te\rf\302\233g' >&2; exit 1)");
  EXPECT_EQ(local_environment::output(noisy, {}, 5s),
            std::unexpected(std::string("a\\u0000b\\u001B[31mc\nd\te\\u000Df\\u009Bg")));
  const auto odd = script(dir / "odd\nname\x1b" / "python3", R"(printf 'boom\033' >&2; exit 3)");
  const std::string shown = (dir / "odd\\u000Aname\\u001B" / "python3").string();
  EXPECT_EQ(local_environment::probe("python", odd),
            std::unexpected(shown + " 无法运行: boom\\u001B"));
  const auto silent = script(dir / "odd\nname\x1b" / "silent", "exit 4");
  EXPECT_EQ(
      local_environment::probe("node", silent),
      std::unexpected((dir / "odd\\u000Aname\\u001B" / "silent").string() + " 无法运行: 退出码 4"));
}

long long status_kib(std::string_view field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field)) return std::atoll(line.c_str() + field.size());
  }
  return -1;
}

// A configured Python that floods its standard error and fails costs what its error text
// shows, not what it wrote: sixteen selections at once (as sixteen MCP launches make them), in
// a child process of their own, raise its peak resident memory by less than 128 MiB and leave
// it within 64 MiB of where it started.
TEST_F(Environment, FloodingFailingPythonCostsWhatItsErrorShows) {
  const auto python = python_script(
      dir / "flood/python3",
      R"(printf 'bad\000\033[0m\r\n' >&2; head -c 31457280 /dev/zero | tr '\000' x >&2; exit 3)");
  store(common::json::write(json::object{{"python", python.string()}}));
  const std::string expected =
      python.string() + " 无法运行: bad\\u0000\\u001B[0m\n" + std::string(2000 - 10, 'x');

  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(report[0]);
    const long long start_peak = status_kib("VmHWM:");
    const long long start_resident = status_kib("VmRSS:");
    const auto limit = test_support::scaled(std::chrono::seconds(60));
    std::vector<std::thread> launches;
    std::atomic<int> right{0};
    for (int i = 0; i < 16; ++i) {
      launches.emplace_back([&] {
        if (local_environment::selected("python", {limit, limit}) == std::unexpected(expected)) {
          ++right;
        }
      });
    }
    for (auto& t : launches) t.join();
    const long long figures[] = {right.load(), status_kib("VmHWM:") - start_peak,
                                 status_kib("VmRSS:") - start_resident};
    const bool sent = ::write(report[1], figures, sizeof figures) == sizeof figures;
    ::_exit(sent ? 0 : 1);
  }
  ::close(report[1]);
  long long figures[3] = {-1, -1, -1};
  const bool read = ::read(report[0], figures, sizeof figures) == sizeof figures;
  ::close(report[0]);
  int status = 0;
  rusage usage{};
  ASSERT_EQ(::wait4(pid, &status, 0, &usage), pid);
  ASSERT_TRUE(read && WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(figures[0], 16);
  EXPECT_LT(figures[1], 128 * 1024) << "peak growth in KiB";
  EXPECT_LT(figures[2], 64 * 1024) << "resident growth in KiB";
  std::cout << "peak +" << figures[1] / 1024 << " MiB, resident afterwards +" << figures[2] / 1024
            << " MiB\n";
}

TEST_F(Environment, PythonProbeRunsTheExactScripts) {
  const auto log = dir / "script";
  // (The package run, which has the names as its argument, starts beside the probe run.)
  const auto python = python_script(dir / "py/python3",
                             "if [ -z \"$3\" ]; then printf '%s' \"$2\" > '" + log.string() + "'; fi\n"
                             "echo '{\"compatible\": false, \"path\": \"/p\", \"version\": \"3.9.18\", \"checks\": []}'");
  EXPECT_EQ(probe_json("python", python),
            std::unexpected(std::string("Python 版本过旧，需要 3.10 或更高版本")));
  EXPECT_EQ(env_test::read_file(log).size(), 420u);

  const auto packages = dir / "packages";
  const auto newer = python_script(dir / "py2/python3",
                            "if [ -n \"$3\" ]; then printf '%s' \"$2\" > '" + packages.string() +
                                "'; printf '%s' \"$3\" > '" + packages.string() + ".arg'; echo '[]'; exit 0; fi\n"
                                "echo '{\"compatible\": true, \"path\": \"/p\", \"version\": \"3.12.1\", \"checks\": []}'");
  const auto record = probe_json("python", newer);
  ASSERT_TRUE(record.has_value()) << record.error();
  EXPECT_EQ(env_test::read_file(packages).size(), 269u);
  const auto names = common::json::parse(env_test::read_file(packages.string() + ".arg"));
  ASSERT_TRUE(names.has_value());
  EXPECT_EQ(names->as_array().size(), 105u);
  EXPECT_NE(std::find(names->as_array().begin(), names->as_array().end(), json::value("xlrd")),
            names->as_array().end());
  EXPECT_EQ(env_test::read_file(packages.string() + ".arg").find(' '), std::string::npos);
}

// The interpreter's answers are read into the record and written back for the page as they
// were, also where a Python cannot tell its own path or a package's metadata names no version;
// an answer of another shape is refused.
TEST_F(Environment, PythonAnswersReadIntoTheRecord) {
  struct Case {
    std::string name;
    std::string probe;     // the probe script's answer
    std::string packages;  // the package script's answer
    std::string expected;  // the record as written for the page, or "error <text>"
  };
  const std::string checks =
      R"("checks": [{"name": "pip", "available": true}, {"name": "uv", "available": false, "error": "No module named uv"}])";
  const std::string invalid(local_environment::kPythonAnswerInvalid);
  const std::vector<Case> cases = {
      {"as the scripts write it",
       R"({"path": "/opt/py/bin/python3", "version": "3.12.1", "compatible": true, )" + checks +
           "}",
       R"([{"name": "xlrd", "available": true, "version": "2.0.1"}, {"name": "numpy", "available": false}])",
       R"({"available":true,"checks":[{"available":true,"name":"pip"},{"available":false,"error":"No module named uv","name":"uv"}],)"
       R"("compatible":true,"kind":"python","packages":[{"available":true,"name":"xlrd","version":"2.0.1"},)"
       R"({"available":false,"name":"numpy"}],"path":"/opt/py/bin/python3","version":"3.12.1"})"},
      {"no path of its own, a version the metadata does not name",
       R"({"path": null, "version": "3.11.4", "compatible": true, "checks": []})",
       R"([{"name": "xlrd", "available": true, "version": null}])",
       R"({"available":true,"checks":[],"compatible":true,"kind":"python",)"
       R"("packages":[{"available":true,"name":"xlrd","version":null}],"path":null,"version":"3.11.4"})"},
      {"path not a text", R"({"path": 7, "version": "3.12.1", "compatible": true, "checks": []})",
       "[]", "error " + invalid},
      {"no checks", R"({"path": "/p", "version": "3.12.1", "compatible": true})", "[]",
       "error " + invalid},
      {"a check without its error",
       R"({"path": "/p", "version": "3.12.1", "compatible": true, "checks": [{"name": "uv", "available": false}]})",
       "[]", "error " + invalid},
      {"packages not a list",
       R"({"path": "/p", "version": "3.12.1", "compatible": true, "checks": []})",
       R"({"xlrd": "2.0.1"})", "error " + invalid},
      {"an installed package without its version",
       R"({"path": "/p", "version": "3.12.1", "compatible": true, "checks": []})",
       R"([{"name": "xlrd", "available": true}])", "error " + invalid},
  };
  for (std::size_t n = 0; n < cases.size(); ++n) {
    const auto& c = cases[n];
    const auto python = python_script(dir / ("answers" + std::to_string(n)) / "python3",
                                      "if [ -n \"$3\" ]; then printf '%s\\n' '" + c.packages +
                                          "'; exit 0; fi\nprintf '%s\\n' '" + c.probe + "'");
    const auto record = probe_json("python", python);
    EXPECT_EQ(record ? common::json::write(*record) : "error " + record.error(), c.expected)
        << c.name;
  }
}

TEST_F(Environment, RealPythonProbe) {
  if (!fs::exists("/usr/bin/python3")) GTEST_SKIP() << "no python3";
  const auto record = probe_json("python", "/usr/bin/python3");
  if (!record && record.error().find("Python 版本过旧") != std::string::npos) GTEST_SKIP();
  ASSERT_TRUE(record.has_value()) << record.error();
  EXPECT_EQ(record->at("kind"), json::value("python"));
  EXPECT_EQ(record->at("available"), json::value(true));
  const auto& checks = record->at("checks").as_array();
  ASSERT_EQ(checks.size(), 5u);
  EXPECT_EQ(checks[0].at("name"), json::value("pip"));
  const auto& packages = record->at("packages").as_array();
  ASSERT_EQ(packages.size(), 105u);
  bool xlrd = false;
  for (const auto& p : packages) xlrd = xlrd || p.at("name") == json::value("xlrd");
  EXPECT_TRUE(xlrd);
}

// ---- npm_cli and Python places -----------------------------------------------------------------

TEST_F(Environment, NpmCliBesideTheLinkOrItsTarget) {
  const auto real = script(dir / "opt/node/bin/node", "exit 0");
  env_test::write_file(dir / "opt/node/lib/node_modules/npm/bin/npm-cli.js", "");
  fs::create_directories(dir / "links");
  fs::create_symlink(real, dir / "links/node");
  EXPECT_EQ(local_environment::npm_cli(dir / "links/node", "npm"),
            dir / "opt/node/bin/../lib/node_modules/npm/bin/npm-cli.js");
  EXPECT_EQ(local_environment::npm_cli(dir / "links/node", "npx"), std::nullopt);
  env_test::write_file(dir / "opt/node/lib/node_modules/npm/bin/npx-cli.js", "");
  EXPECT_EQ(local_environment::npm_cli(real, "npx"),
            dir / "opt/node/bin/../lib/node_modules/npm/bin/npx-cli.js");
  EXPECT_EQ(local_environment::npm_cli(dir / "nothing/node", "npm"), std::nullopt);
}

TEST_F(Environment, PythonPlacesSkipRelativePathEntries) {
  ::setenv("PATH", ("relative:" + (dir / "bin").string() + "::.").c_str(), 1);
  fs::create_directories(runtime() / "python-1234");
  fs::create_directories(dir / "home/.pyenv/versions/3.11.9");
  const auto places = host_environment::python_candidates(runtime());
  const std::vector<fs::path> head(places.begin(), places.begin() + 7);
  EXPECT_EQ(head, (std::vector<fs::path>{
                      runtime() / "python/bin/python3", runtime() / "python-env/bin/python3",
                      runtime() / "python-1234/bin/python3", dir / "bin/python3", dir / "bin/python",
                      "/usr/local/bin/python3", "/usr/bin/python3"}));
  for (const auto& p : places) EXPECT_TRUE(p.is_absolute()) << p;
  EXPECT_NE(std::find(places.begin(), places.end(), dir / "home/.pyenv/versions/3.11.9/bin/python3"),
            places.end());
}

// ---- detection and selection ----------------------------------------------------------------

// A fake Python reporting its own path and `version`.
fs::path fake_python(const fs::path& path, const std::string& version) {
  return python_script(path, "if [ -n \"$3\" ]; then echo '[]'; exit 0; fi\n"
                      "printf '{\"compatible\": true, \"path\": \"%s\", \"version\": \"" + version +
                          "\", \"checks\": []}' \"$0\"");
}

std::vector<std::string> paths_under(const json::value& records, const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& r : records.as_array()) {
    const std::string path(r.at("path").as_string());
    if (path.starts_with(root.string())) out.push_back(path);
  }
  return out;
}

TEST_F(Environment, PythonDetectionPrefers311AndSkipsBrokenCandidates) {
  const auto a = fake_python(runtime() / "python-a/bin/python3", "3.12.1");
  const auto b = fake_python(runtime() / "python-b/bin/python3", "3.11.9");
  const auto c = fake_python(runtime() / "python-c/bin/python3", "3.10.4");
  const auto d = fake_python(runtime() / "python-d/bin/python3", "3.11.2");
  const auto e = fake_python(runtime() / "python-e/bin/python3", "3.110.0");
  const auto f = fake_python(runtime() / "python-f/bin/python3", "3.11");
  script(runtime() / "python-hangs/bin/python3", "sleep 60");
  script(runtime() / "python-fails/bin/python3", "echo broken >&2\nexit 1");
  // Listing order is the file system's; rebuild the expected order from the probe order.
  std::vector<std::string> listed;
  for (const auto& p : host_environment::python_candidates(runtime())) {
    for (const auto& fake : {a, b, c, d, e, f}) {
      if (p == fake) listed.push_back(fake.string());
    }
  }
  std::vector<std::string> expected;
  for (const auto& p : listed) {
    if (p == b.string() || p == d.string()) expected.push_back(p);
  }
  for (const auto& p : listed) {
    if (p != b.string() && p != d.string()) expected.push_back(p);
  }

  const auto record = detect_json("python", {2s, 2s});
  ASSERT_TRUE(record.has_value()) << record.error();
  EXPECT_EQ(record->at("selected"), json::value(false));
  EXPECT_EQ(paths_under(record->at("alternatives"), dir.path()), expected);
  EXPECT_TRUE(record->at("version").as_string().starts_with("3.11."));
}

TEST_F(Environment, ConfiguredExecutableComesFirstAndIsProbedOnce) {
  const auto count = dir / "count";
  const auto chosen = python_script(runtime() / "python-z/bin/python3",
                             "if [ -n \"$3\" ]; then echo '[]'; exit 0; fi\necho x >> '" + count.string() + "'\n"
                             "printf '{\"compatible\": true, \"path\": \"%s\", \"version\": \"3.12.0\", \"checks\": []}' \"$0\"");
  fake_python(runtime() / "python-y/bin/python3", "3.11.9");
  store(R"({"python":")" + chosen.string() + R"("})");

  const auto record = detect_json("python", {2s, 2s});
  ASSERT_TRUE(record.has_value()) << record.error();
  EXPECT_EQ(record->at("selected"), json::value(true));
  EXPECT_EQ(record->at("path"), json::value(chosen.string()));
  EXPECT_EQ(record->at("alternatives").as_array().front().at("path"), json::value(chosen.string()));
  EXPECT_FALSE(record->at("alternatives").as_array().front().as_object().contains("selected"));
  EXPECT_EQ(env_test::read_file(count), "x\n");
  using Selected = common::Result<std::optional<std::string>>;
  EXPECT_EQ(local_environment::selected("python", {2s, 2s}), Selected(chosen.string()));
}

TEST_F(Environment, FailingConfiguredExecutableIsReported) {
  const auto gone = dir / "gone/python3";
  fake_python(runtime() / "python-y/bin/python3", "3.11.9");
  store(R"({"python":")" + gone.string() + R"(","node":")" + gone.string() + R"("})");
  const auto record = detect_json("python", {2s, 2s});
  ASSERT_TRUE(record.has_value()) << record.error();
  EXPECT_EQ(record->at("available"), json::value(false));
  EXPECT_EQ(record->at("path"), json::value(gone.string()));
  const std::string missing = gone.string() + " 无法运行: No such file or directory (os error 2)";
  EXPECT_EQ(record->at("error"), json::value(missing));
  EXPECT_EQ(record->at("checks"), json::value(json::array()));
  EXPECT_EQ(paths_under(record->at("alternatives"), dir.path()).front(),
            (runtime() / "python-y/bin/python3").string());
  EXPECT_FALSE(record->contains("selected"));
  EXPECT_EQ(local_environment::selected("python", {2s, 2s}), std::unexpected(missing));
}

TEST_F(Environment, NodeDetectionWithFakeRuntimes) {
  const auto good = dir / "bin/node";
  fake_node(dir.path(), R"({"version":"22.12.0","path":")" + good.string() + R"("})");
  // A second name of the same file is probed once; a second file reporting the same path is
  // dropped.
  fs::create_directories(runtime() / "node/v1/bin");
  fs::create_symlink(good, runtime() / "node/v1/bin/node");
  fake_node(runtime() / "node/v2", R"({"version":"22.12.0","path":")" + good.string() + R"("})");
  script(runtime() / "node/v3/bin/node", "sleep 60");
  script(runtime() / "node/v4/bin/node", "exit 1");
  fake_node(runtime() / "node/v5", R"({"version":"18.20.4","path":"/old"})");

  const auto record = detect_json("node", {2s, 2s});
  ASSERT_TRUE(record.has_value()) << record.error();
  EXPECT_EQ(record->at("available"), json::value(true));
  EXPECT_EQ(record->at("path"), json::value(good.string()));
  EXPECT_EQ(record->at("selected"), json::value(false));
  EXPECT_EQ(paths_under(record->at("alternatives"), dir.path()), std::vector<std::string>{good.string()});
  using Selected = common::Result<std::optional<std::string>>;
  EXPECT_EQ(local_environment::selected("node", {2s, 2s}), Selected(good.string()));
}

// What one fake candidate does when probed: wait (a shell "sleep" operand) and then answer
// as Python `version` or Node.js `version`, fail, or hang.
struct Fake {
  std::string version;  // empty: exits 1 with an error
  std::string delay = "0";
  // When given, every start first appends a line to this file.
  std::optional<fs::path> starts = std::nullopt;
};

fs::path fake_runtime(const fs::path& path, std::string_view kind, const Fake& fake) {
  std::string body = "sleep " + fake.delay + "\n";
  if (fake.starts) body = "echo \"$0\" >> '" + fake.starts->string() + "'\n" + body;
  if (fake.version.empty()) return script(path, body + "echo broken >&2\nexit 1");
  if (kind != "node") body = "if [ \"$1\" = -P ]; then shift; fi\n" + body;
  if (kind == "node") {
    body += "if [ \"$1\" = -p ]; then printf '{\"version\":\"" + fake.version +
            "\",\"path\":\"%s\"}' \"$0\"; else echo 10.9.2; fi";
  } else {
    body += "if [ -n \"$3\" ]; then echo '[]'; exit 0; fi\n"
            "printf '{\"compatible\": " + std::string(fake.version.starts_with("3.9.") ? "false" : "true") +
            ", \"path\": \"%s\", \"version\": \"" + fake.version + "\", \"checks\": []}' \"$0\"";
  }
  return script(path, body);
}

// The selection gives exactly the executable of detection's first record, whichever probe
// answers first: a later candidate that answers sooner never wins over an earlier usable one
// (for Python: an earlier usable 3.11), and a candidate that fails gives way to the next.
TEST_F(Environment, SelectionIsDetectionsFirstRecordWhateverAnswersFirst) {
  struct Case {
    std::string kind;
    std::vector<Fake> fakes;  // in candidate order
    std::size_t expected;     // index into fakes
  };
  const std::vector<Case> cases = {
      {"node", {{"22.12.0", "1"}, {"22.12.0"}}, 0},
      {"node", {{""}, {"22.12.0", "0.5"}}, 1},
      {"node", {{"18.20.4"}, {"20.19.0", "0.5"}}, 1},
      {"python", {{"3.11.9", "1"}, {"3.11.2"}, {"3.11.4"}}, 0},
      {"python", {{""}, {"3.11.2", "0.5"}, {"3.11.9"}}, 1},
      {"python", {{"3.12.1"}, {"3.11.2", "1"}, {"3.11.9"}}, 1},
      {"python", {{"3.9.18"}, {"3.12.1"}, {"3.11.9", "0.5"}}, 2},
  };
  for (std::size_t n = 0; n < cases.size(); ++n) {
    const auto& c = cases[n];
    const fs::path root = dir / ("case" + std::to_string(n));
    std::vector<fs::path> fakes;
    std::string path_value;
    for (std::size_t i = 0; i < c.fakes.size(); ++i) {
      const fs::path bin = root / std::to_string(i);
      fakes.push_back(fake_runtime(bin / (c.kind == "node" ? "node" : "python3"), c.kind, c.fakes[i]));
      path_value += bin.string() + ":";
    }
    ::setenv("PATH", (path_value + "/usr/bin:/bin").c_str(), 1);
    const auto detected = detect_json(c.kind, {10s, 10s});
    ASSERT_TRUE(detected.has_value()) << detected.error();
    EXPECT_EQ(detected->at("path"), json::value(fakes[c.expected].string())) << "case " << n;
    using Selected = common::Result<std::optional<std::string>>;
    EXPECT_EQ(local_environment::selected(c.kind, {10s, 10s}), Selected(fakes[c.expected].string()))
        << "case " << n;
  }
}

// Once the answer is settled the selection ends: later probes still running are killed
// rather than awaited (each here would run for a minute).
TEST_F(Environment, SelectionEndsTheProbesItNoLongerNeeds) {
  const auto pids = dir / "pids";
  for (const std::string kind : {"node", "python"}) {
    const auto good = fake_runtime(dir / kind / "a" / (kind == "node" ? "node" : "python3"), kind,
                                   {kind == "node" ? "22.12.0" : "3.11.9"});
    std::string path_value = (dir / kind / "a").string();
    for (const std::string later : {"b", "c"}) {
      script(dir / kind / later / (kind == "node" ? "node" : "python3"),
             "echo $$ >> '" + pids.string() + "'\nexec sleep 60");
      path_value += ":" + (dir / kind / later).string();
    }
    ::setenv("PATH", (path_value + ":/usr/bin:/bin").c_str(), 1);
    auto selection = std::async(std::launch::async, [kind] {
      return local_environment::selected(kind, {120s, 120s});
    });
    ASSERT_EQ(selection.wait_for(60s), std::future_status::ready) << kind;
    using Selected = common::Result<std::optional<std::string>>;
    EXPECT_EQ(selection.get(), Selected(good.string()));
  }
  std::istringstream started(fs::exists(pids) ? env_test::read_file(pids) : "");
  for (pid_t pid = 0; started >> pid;) EXPECT_TRUE(test_support::ended_within(pid)) << pid;
}

// A selection is made once: while what it depends on stays as it was, the next one starts
// nothing. A candidate replaced (an upgrade), a configured executable set or cleared, a
// detection, and a walk that a time-out cut short each make the next selection probe again.
TEST_F(Environment, SelectionIsKeptWhileItsInputsStay) {
  using Selected = common::Result<std::optional<std::string>>;
  const auto starts = dir / "starts";
  const auto started = [&starts](const fs::path& executable) {
    std::istringstream lines(fs::exists(starts) ? env_test::read_file(starts) : "");
    std::size_t n = 0;
    for (std::string line; std::getline(lines, line);) n += line == executable.string() ? 1 : 0;
    return n;
  };
  for (const std::string kind : {"node", "python"}) {
    const std::string name = kind == "node" ? "node" : "python3";
    const Fake usable{.version = kind == "node" ? "22.12.0" : "3.11.9", .starts = starts};
    const auto a = fake_runtime(dir / kind / "a" / name, kind, usable);
    ::setenv("PATH", ((dir / kind / "a").string() + ":/usr/bin:/bin").c_str(), 1);
    const auto select = [&kind] { return local_environment::selected(kind, {10s, 10s}); };

    ASSERT_EQ(select(), Selected(a.string())) << kind;
    const std::size_t probe = started(a);
    ASSERT_GT(probe, 0u) << kind;
    EXPECT_EQ(select(), Selected(a.string())) << kind;
    EXPECT_EQ(started(a), probe) << kind << ": the same inputs probed again";

    struct Change {
      std::string what;
      std::function<void()> make;
    };
    const std::vector<Change> changes = {
        {"the candidate replaced",
         [&] {
           const auto staged = fake_runtime(dir / kind / "staged" / name, kind, usable);
           fs::rename(staged, a);
         }},
        {"a detection", [&] { ASSERT_TRUE(local_environment::detect(kind, {10s, 10s})); }},
        {"the executable configured", [&] { store(common::json::write(json::object{{kind, a.string()}})); }},
        {"the setting cleared", [&] { store("{}"); }},
    };
    for (const auto& change : changes) {
      change.make();
      const std::size_t before = started(a);
      EXPECT_EQ(select(), Selected(a.string())) << kind << ", " << change.what;
      EXPECT_EQ(started(a), before + probe) << kind << ", " << change.what;
      EXPECT_EQ(select(), Selected(a.string())) << kind << ", " << change.what;
      EXPECT_EQ(started(a), before + probe) << kind << ", " << change.what << ", then unchanged";
    }

    // A candidate ahead of it that times out says nothing about itself: the walk is not kept.
    const auto slow = fake_runtime(dir / kind / "slow" / name, kind,
                                   {.version = usable.version, .delay = "60", .starts = starts});
    ::setenv("PATH", ((dir / kind / "slow").string() + ":" + (dir / kind / "a").string() +
                      ":/usr/bin:/bin").c_str(), 1);
    for (const std::size_t walks : {1u, 2u}) {
      EXPECT_EQ(local_environment::selected(kind, {2s, 2s}), Selected(a.string())) << kind;
      EXPECT_EQ(started(slow), walks * probe) << kind;
    }
  }
}

// A configured wrapper that starts a Node.js kept elsewhere: the selection gives the path that
// Node.js reports for itself, the file a launch runs, which is no candidate. Replacing that file
// (the wrapper untouched) makes the next selection probe again, and a failure names the
// executable probed and how it failed.
TEST_F(Environment, KeptNodeSelectionWatchesTheFileItLaunches) {
  if (!fs::exists("/usr/bin/node")) GTEST_SKIP() << "no node";
  using Selected = common::Result<std::optional<std::string>>;
  const auto said = [](const Selected& selected) {
    if (!selected) return "error " + selected.error();
    return *selected ? "path " + **selected : std::string("none");
  };
  const auto starts = dir / "starts";
  const auto node = dir / "node";
  // A copy: a hard link would change the system file's own state (its change time), which
  // selections running beside this test watch as a candidate.
  fs::copy_file("/usr/bin/node", node);
  const std::string garbage = "v24.1.0 ready";
  struct Case {
    std::string what;
    std::string body;  // of the script that replaces the launched file
    std::function<Selected(const std::string& wrapper, const std::string& launched)> expected;
  };
  const std::vector<Case> cases = {
      {"another Node.js", R"(printf '{"version":"24.1.0","path":"%s"}' "$0")",
       [](const std::string&, const std::string& launched) { return Selected(launched); }},
      {"an older Node.js", R"(printf '{"version":"18.20.4","path":"%s"}' "$0")",
       [](const std::string&, const std::string&) {
         return Selected(std::unexpected(std::string("Node.js 版本过旧，需要 20 或更高版本")));
       }},
      {"no JSON", "printf '" + garbage + "'",
       [&garbage](const std::string& wrapper, const std::string&) {
         return Selected(std::unexpected(wrapper + " 的版本信息无法读取: " +
                                         common::json::parse(garbage).error()));
       }},
      {"a failing run", "printf 'cannot load' >&2\nexit 3",
       [](const std::string& wrapper, const std::string&) {
         return Selected(std::unexpected(wrapper + " 无法运行: cannot load"));
       }},
      {"a run that fails without a word", "exit 4",
       [](const std::string& wrapper, const std::string&) {
         return Selected(std::unexpected(wrapper + " 无法运行: 退出码 4"));
       }},
  };
  for (std::size_t n = 0; n < cases.size(); ++n) {
    const auto& c = cases[n];
    const fs::path root = dir / ("case" + std::to_string(n));
    fs::create_directories(root / "lib");
    fs::create_hard_link(node, root / "lib/node");
    const std::string launched = fs::canonical(root / "lib/node").string();
    const std::string wrapper = script(root / "bin/node", "exec '" + launched + "' \"$@\"").string();
    store(common::json::write(json::object{{"node", wrapper}}));
    const auto select = [] { return local_environment::selected("node", {10s, 10s}); };
    ASSERT_EQ(said(select()), said(launched)) << c.what;

    const auto staged = script(root / "staged", "echo \"$0\" >> '" + starts.string() + "'\n" + c.body);
    fs::rename(staged, launched);
    EXPECT_EQ(said(select()), said(c.expected(wrapper, launched))) << c.what;
    std::istringstream lines(fs::exists(starts) ? env_test::read_file(starts) : "");
    std::size_t started = 0;
    for (std::string line; std::getline(lines, line);) started += line == launched ? 1 : 0;
    EXPECT_EQ(started, 1u) << c.what;
  }
}

// The record is the one of the probe script and the package script run one after the other;
// each runs in an interpreter start of its own; the usable part agrees with it.
TEST_F(Environment, RealPythonProbeIsTheTwoRuns) {
  if (!fs::exists("/usr/bin/python3")) GTEST_SKIP() << "no python3";
  // The exact scripts and arguments.
  const auto log = dir / "log";
  const auto recorder = python_script(dir / "rec/python3",
                               "if [ -n \"$3\" ] && [ -z \"$4\" ]; then printf '%s' \"$2\" > '" +
                                   log.string() + ".q'; printf '%s' \"$3\" > '" + log.string() +
                                   ".n'; echo '[]'; exit 0; fi\n"
                                   "if [ -z \"$3\" ]; then printf '%s' \"$2\" > '" + log.string() +
                                   ".p'; fi\n"
                                   "echo '{\"compatible\": true, \"path\": \"/p\", \"version\": \"3.12.1\", \"checks\": []}'");
  ASSERT_TRUE(probe_json("python", recorder).has_value());
  const auto first = local_environment::output("/usr/bin/python3", {"-c", env_test::read_file(log.string() + ".p")}, 30s);
  if (!first) GTEST_SKIP() << first.error();
  auto expected = common::json::parse(*first);
  ASSERT_TRUE(expected.has_value());
  if (!common::json::true_member(*expected, "compatible")) GTEST_SKIP() << "python3 older than 3.10";
  const auto second = local_environment::output(
      "/usr/bin/python3",
      {"-c", env_test::read_file(log.string() + ".q"), env_test::read_file(log.string() + ".n")}, 30s);
  ASSERT_TRUE(second.has_value()) << second.error();
  expected->as_object()["packages"] = *common::json::parse(*second);
  expected->as_object()["kind"] = "python";
  expected->as_object()["available"] = true;

  // Through a wrapper that notes every start: the interpreter is started once per script.
  const auto starts = dir / "starts";
  const auto counted = script(dir / "counted/python3",
                              "echo start >> '" + starts.string() + "'\nexec /usr/bin/python3 \"$@\"");
  const auto record = probe_json("python", counted, {30s, 30s});
  ASSERT_TRUE(record.has_value()) << record.error();
  EXPECT_EQ(json::value(*record), *expected);
  EXPECT_EQ(env_test::read_file(starts), "start\nstart\n");

  const auto usable = local_environment::probe_usable("python", "/usr/bin/python3", {30s, 30s});
  ASSERT_TRUE(usable.has_value()) << usable.error().text;
  EXPECT_EQ(json::value(usable->path ? *usable->path : ""), record->at("path"));
  EXPECT_EQ(json::value(usable->version), record->at("version"));
}

TEST_F(Environment, SettingsErrorsEndDetection) {
  store("{oops");
  EXPECT_FALSE(detect_json("node").has_value());
  EXPECT_FALSE(local_environment::selected("python").has_value());
}

}  // namespace

// One installer job at a time: the claim on `busy` is taken once, and given back when the
// claim that holds it ends, wherever it was moved to.
TEST(BusyClaim, TakenOnceAndGivenBackByItsLastHolder) {
  std::atomic<bool> busy{false};
  {
    auto first = local_environment::BusyClaim::take(busy);
    ASSERT_TRUE(first);
    EXPECT_TRUE(busy.load());
    EXPECT_FALSE(local_environment::BusyClaim::take(busy));
    EXPECT_TRUE(busy.load()) << "a refused claim gives nothing back";
    local_environment::BusyClaim moved = std::move(first);
    EXPECT_FALSE(first);
    EXPECT_TRUE(moved);
    { local_environment::BusyClaim gone = std::move(first); }
    EXPECT_TRUE(busy.load()) << "an empty claim gives nothing back";
  }
  EXPECT_FALSE(busy.load());
  auto again = local_environment::BusyClaim::take(busy);
  EXPECT_TRUE(again);
}
