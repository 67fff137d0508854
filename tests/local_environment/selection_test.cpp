// Runtime selection and detection against the walk that probes one candidate after another
// with every run of the probe on its own; the probe round when threads run out or a probe
// throws; and Python probes that never import from the folder the host was started in.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <tuple>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "../host_environment/fixtures.hpp"
#include "records.hpp"
#include "../support/thread_limit.hpp"
#include "../support/time_scale.hpp"
#include "common/json.hpp"
#include "common/utf8.hpp"
#include "common/workers.hpp"
#include "local_environment/detection.hpp"
#include "local_environment/probe.hpp"
#include "local_environment/probe_round.hpp"
#include "local_environment/settings.hpp"
#include "sys/child.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
namespace le = local_environment;
using namespace std::chrono_literals;
using env_test::script;
using env_test::TempDir;
using Selected = common::Result<std::optional<std::string>>;

using env_records::detect_json;

class Selection : public env_records::IsolatedEnvironment {
 protected:
  void configure(const std::string& kind, const std::optional<fs::path>& executable) {
    json::object settings;
    if (executable) settings[kind] = executable->string();
    env_test::write_file(settings_file(), common::json::write(settings));
  }
};

// "path <p>", "none" or "error <text>".
std::string said(const Selected& selected) {
  if (!selected) return "error " + selected.error();
  return *selected ? "path " + **selected : "none";
}

std::string seconds(std::chrono::milliseconds d) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", static_cast<double>(d.count()) / 1000);
  return text;
}

// ---- stand-ins -------------------------------------------------------------------------------

// How one run of a stand-in goes: it answers, fails with a text on standard error, prints
// something that is not JSON, or never ends; after `delay`.
enum class Run { kAnswers, kFails, kGarbles, kHangs };

struct Step {
  Run run = Run::kAnswers;
  std::chrono::milliseconds delay{0};
};

// The shell text of one step that prints `answer` (as it is) when it answers.
std::string step_text(const Step& step, const std::string& answer, const std::string& error) {
  std::string text = step.delay.count() > 0 ? "sleep " + seconds(step.delay) + "\n" : "";
  switch (step.run) {
    case Run::kAnswers:
      return text + "printf '%s\\n' '" + answer + "'\n";
    case Run::kFails:
      return text + "printf '%s' '" + error + "' >&2\nexit 1\n";
    case Run::kGarbles:
      return text + "printf '%s\\n' '" + answer.substr(0, answer.size() / 2) + "'\n";
    case Run::kHangs:
      return text + "exec sleep 600\n";
  }
  return text;
}

// A Python stand-in: its probe run and its package run go as told. It takes -P.
struct FakePython {
  std::string version = "3.11.9";  // a version before 3.10 answers "not compatible"
  Step probe;
  Step packages;
};

fs::path fake_python(const fs::path& path, const FakePython& fake) {
  const bool compatible = !fake.version.starts_with("3.9.");
  const std::string probe = std::string("{\"compatible\": ") + (compatible ? "true" : "false") +
                            ", \"path\": \"" + path.string() + "\", \"version\": \"" +
                            fake.version + "\", \"checks\": []}";
  const std::string packages = R"([{"name": "requests", "available": false}])";
  std::string body = "if [ \"$1\" = -P ]; then shift; fi\ncase \"$2\" in\n";
  body += "'import json,sys,importlib.metadata'*)\n" +
          step_text(fake.packages, packages, "package broke") + ";;\n*)\n" +
          step_text(fake.probe, probe, "probe broke") + ";;\nesac\n";
  return script(path, body);
}

// A Node.js stand-in: its version query goes as told (`version` empty: no "path" member);
// npm and npx beside it answer "10.9.2" or, with `tools_hang`, never.
struct FakeNode {
  std::string version = "22.12.0";
  Step query;
  bool tools_hang = false;
};

fs::path fake_node(const fs::path& path, const FakeNode& fake) {
  const std::string answer = fake.version.empty()
                                 ? R"({"version":"22.12.0"})"
                                 : R"({"version":")" + fake.version + R"(","path":")" +
                                       path.string() + R"("})";
  const fs::path npm = path.parent_path().parent_path() / "lib/node_modules/npm/bin";
  env_test::write_file(npm / "npm-cli.js", "");
  env_test::write_file(npm / "npx-cli.js", "");
  return script(path, "if [ \"$1\" = -p ]; then\n" + step_text(fake.query, answer, "node broke") +
                          "exit 0\nfi\n" + (fake.tools_hang ? "exec sleep 600\n" : "echo 10.9.2\n"));
}

// ---- the walk of one candidate after another ------------------------------------------------

// One run of a probe of `executable` with the texts a probe fails with: output()'s answer, its
// time-out, and any other failure after "<executable> 无法运行: " (the exit status when standard
// error is empty).
common::Result<std::string> probe_run(const fs::path& executable,
                                      const std::vector<std::string>& args,
                                      std::chrono::milliseconds limit) {
  const auto failed = [&executable](const std::string& how) {
    return common::fail(executable.string() + " 无法运行: " + how);
  };
  auto done = sys::child::run_bounded(executable, args, limit, true);
  if (!done) return failed(done.error().text);
  if (done->timed_out) return common::fail(std::string(le::kCommandTimedOut));
  const std::string err = common::utf8::lossy(done->err);
  if (done->success()) return std::string(common::utf8::trim(common::utf8::lossy(done->out)));
  if (!err.empty()) return failed(std::string(common::utf8::prefix_chars(err, 2000)));
  return failed(done->exited ? "退出码 " + std::to_string(done->code) : "被信号终止");
}

// The failure of a probe whose answer is not JSON.
std::unexpected<std::string> unreadable(const fs::path& executable, const std::string& what,
                                        const std::string& why) {
  return common::fail(executable.string() + " 的" + what + "无法读取: " + why);
}

// The probe of one candidate with every run on its own, one after the other, each allowed
// `limit` (the stand-ins tell the scripts apart by their first line).
common::Result<json::object> reference_probe(std::string_view kind, const fs::path& executable,
                                             std::chrono::milliseconds limit) {
  if (kind == "node") {
    auto text = probe_run(executable, {"-p", "JSON.stringify({})"}, limit);
    if (!text) return common::fail(text.error());
    auto parsed = common::json::parse(*text);
    if (!parsed) return unreadable(executable, "版本信息", parsed.error());
    const auto version = common::json::string_member(*parsed, "version");
    if (!version) return common::fail("Node.js 版本无效");
    const std::string major = version->substr(0, version->find('.'));
    if (major.empty() || major.find_first_not_of("0123456789") != std::string::npos ||
        std::stoul(major) < 20) {
      return common::fail("Node.js 版本过旧，需要 20 或更高版本");
    }
    const auto path = common::json::string_member(*parsed, "path");
    if (!path) return common::fail("Node.js 路径无效");
    return json::object{{"path", *path}, {"version", *version}};
  }
  auto text = probe_run(executable, {"-c", "import sys,json,importlib,ssl,sqlite3\n"}, limit);
  if (!text) return common::fail(text.error());
  auto parsed = common::json::parse(*text);
  if (!parsed) return unreadable(executable, "版本信息", parsed.error());
  if (!common::json::true_member(*parsed, "compatible")) {
    return common::fail("Python 版本过旧，需要 3.10 或更高版本");
  }
  auto packages = probe_run(executable, {"-c", "import json,sys,importlib.metadata as m\n", "[]"}, limit);
  if (!packages) return common::fail(packages.error());
  auto list = common::json::parse(*packages);
  if (!list) return unreadable(executable, "软件包信息", list.error());
  return parsed->as_object();
}

struct Walked {
  std::vector<std::string> paths;  // the usable records' paths, in detection's order
  std::optional<std::string> failure;
};

// Detection's walk over `candidates` (distinct files), one probe after another.
Walked reference_walk(std::string_view kind, const std::vector<fs::path>& candidates,
                      const std::optional<fs::path>& chosen, std::chrono::milliseconds limit) {
  Walked walked;
  std::vector<std::string> preferred;
  std::vector<std::string> others;
  for (const auto& candidate : candidates) {
    const auto record = reference_probe(kind, candidate, limit);
    if (!record) {
      if (chosen == candidate) walked.failure = record.error();
      continue;
    }
    const std::string path(record->at("path").as_string());
    const bool first_311 = kind != "node" && !chosen && record->at("version").as_string().starts_with("3.11.");
    (first_311 ? preferred : others).push_back(path);
  }
  walked.paths = preferred;
  walked.paths.insert(walked.paths.end(), others.begin(), others.end());
  return walked;
}

std::vector<std::string> paths_under(const json::value& records, const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& r : records.as_array()) {
    const std::string path(r.at("path").as_string());
    if (path.starts_with(root.string())) out.push_back(path);
  }
  return out;
}

// Detection and selection give what the walk of one candidate after another gives, for a
// candidate failing at each step of its probe, without and with that candidate configured.
// The candidates lie on the command path ahead of this machine's own runtimes.
void expect_the_walk(const fs::path& root, std::string_view kind,
                     const std::vector<fs::path>& candidates, const fs::path& tested,
                     std::chrono::milliseconds limit, const std::string& name,
                     const std::function<void(const std::optional<fs::path>&)>& configure) {
  std::string path_value;
  for (const auto& c : candidates) path_value += c.parent_path().string() + ":";
  ::setenv("PATH", (path_value + "/usr/bin:/bin").c_str(), 1);
  const le::ProbeLimits limits{.run = limit, .tool = limit};
  // The walk, the detection and the selection at the same time: they share nothing.
  const auto all = [&](const std::optional<fs::path>& chosen, const std::vector<fs::path>& order) {
    configure(chosen);
    auto walk = std::async(std::launch::async, [&] { return reference_walk(kind, order, chosen, limit); });
    auto detected = std::async(std::launch::async, [&] { return detect_json(kind, limits); });
    auto selection = le::selected(kind, limits);
    return std::tuple(walk.get(), detected.get(), std::move(selection));
  };

  const auto [expected, detected, selection] = all(std::nullopt, candidates);
  ASSERT_FALSE(expected.paths.empty()) << name;
  ASSERT_TRUE(detected.has_value()) << name << ": " << detected.error();
  EXPECT_EQ(paths_under(detected->at("alternatives"), root), expected.paths) << name;
  EXPECT_EQ(said(selection), said(expected.paths.front())) << name;

  std::vector<fs::path> ordered{tested};
  for (const auto& c : candidates) {
    if (c != tested) ordered.push_back(c);
  }
  const auto [walked, with, chosen] = all(tested, ordered);
  ASSERT_TRUE(with.has_value()) << name << ": " << with.error();
  EXPECT_EQ(paths_under(with->at("alternatives"), root), walked.paths) << name;
  if (walked.failure) {
    EXPECT_EQ(with->at("available"), json::value(false)) << name;
    EXPECT_EQ(with->at("error"), json::value(*walked.failure)) << name;
    EXPECT_EQ(said(chosen), said(std::unexpected(*walked.failure))) << name;
  } else {
    EXPECT_EQ(with->at("path"), json::value(tested.string())) << name;
    EXPECT_EQ(with->at("selected"), json::value(true)) << name;
    EXPECT_EQ(said(chosen), said(tested.string())) << name;
  }
}

TEST_F(Selection, PythonIsTheWalksAnswerWhereverACandidateFails) {
  const auto limit = test_support::scaled(2s);
  const auto part = [&](double share) {
    return std::chrono::milliseconds(static_cast<long>(static_cast<double>(limit.count()) * share));
  };
  struct Case {
    std::string name;
    FakePython fake;  // the 3.11 candidate between a 3.12 and another 3.11
  };
  const std::vector<Case> cases = {
      {"answers", {}},
      {"probe run fails", {.probe = {Run::kFails}}},
      {"probe run prints no JSON", {.probe = {Run::kGarbles}}},
      {"probe run never ends", {.probe = {Run::kHangs}}},
      {"too old", {.version = "3.9.18"}},
      {"probe run slow, in time", {.probe = {Run::kAnswers, part(0.5)}}},
      {"probe run alone over its limit", {.probe = {Run::kAnswers, part(1.25)}}},
      {"package run fails", {.packages = {Run::kFails}}},
      {"package run prints no JSON", {.packages = {Run::kGarbles}}},
      {"package run never ends", {.packages = {Run::kHangs}}},
      {"each run in time, not both together",
       {.probe = {Run::kAnswers, part(0.55)}, .packages = {Run::kAnswers, part(0.55)}}},
  };
  for (std::size_t n = 0; n < cases.size(); ++n) {
    const fs::path root = dir / ("case" + std::to_string(n));
    const auto newer = fake_python(root / "a/python3", {.version = "3.12.1"});
    const auto tested = fake_python(root / "b/python3", cases[n].fake);
    const auto other = fake_python(root / "c/python3", {.version = "3.11.2"});
    expect_the_walk(root, "python", {newer, tested, other}, tested, limit, cases[n].name,
                    [&](const std::optional<fs::path>& p) { configure("python", p); });
  }
}

TEST_F(Selection, NodeIsTheWalksAnswerWhereverACandidateFails) {
  const auto limit = test_support::scaled(2s);
  const auto part = [&](double share) {
    return std::chrono::milliseconds(static_cast<long>(static_cast<double>(limit.count()) * share));
  };
  struct Case {
    std::string name;
    FakeNode fake;  // the candidate before another Node.js 22
  };
  const std::vector<Case> cases = {
      {"answers", {}},
      {"version query fails", {.query = {Run::kFails}}},
      {"version query prints no JSON", {.query = {Run::kGarbles}}},
      {"version query never ends", {.query = {Run::kHangs}}},
      {"too old", {.version = "18.20.4"}},
      {"no path", {.version = ""}},
      {"version query slow, in time", {.query = {Run::kAnswers, part(0.5)}}},
      {"version query over its limit", {.query = {Run::kAnswers, part(1.25)}}},
      {"npm and npx never answer", {.tools_hang = true}},
  };
  for (std::size_t n = 0; n < cases.size(); ++n) {
    const fs::path root = dir / ("case" + std::to_string(n));
    const auto tested = fake_node(root / "a/bin/node", cases[n].fake);
    const auto other = fake_node(root / "b/bin/node", {});
    expect_the_walk(root, "node", {tested, other}, tested, limit, cases[n].name,
                    [&](const std::optional<fs::path>& p) { configure("node", p); });
  }
}

// A real interpreter that fails one step of the probe, through modules of its own ahead of the
// standard library's (PYTHONPATH) or a distribution finder in its sitecustomize: it is never
// selected, and when it is the configured one, its failure is the answer. Each failing step
// fails in a run of its own, though both scripts would end within twice the limit.
TEST_F(Selection, RealPythonFailingAStepIsNeverSelected) {
  const fs::path python = "/usr/bin/python3";
  if (!fs::exists(python)) GTEST_SKIP() << "no python3";
  const auto limit = test_support::scaled(2s);
  const auto finder = [](const std::string& what) {
    return "import sys\nclass Finder:\n def find_spec(self, *args, **kwargs):\n  return None\n"
           " def find_distributions(self, *args, **kwargs):\n  " + what +
           "\n  return iter(())\nsys.meta_path.append(Finder())\n";
  };
  const std::string over = "import time; time.sleep(" + seconds(limit * 5 / 4) + ")";
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> modules;
    std::chrono::milliseconds limit;
    std::optional<std::string> error;  // a part of the error; none: usable
  };
  const std::vector<Case> cases = {
      {"nothing of its own", {}, test_support::scaled(30s), std::nullopt},
      {"probe run alone over its limit", {{"uv.py", over + "\n"}}, limit,
       std::string(le::kCommandTimedOut)},
      {"ssl missing", {{"ssl.py", "raise ImportError('no ssl here')\n"}}, limit, "no ssl here"},
      {"a module prints when imported", {{"mcp.py", "print('hello')\n"}}, limit, ""},
      {"package run fails", {{"sitecustomize.py", finder("raise RuntimeError('package broke')")}},
       limit, "package broke"},
      {"package run over its limit", {{"sitecustomize.py", finder(over)}}, limit,
       std::string(le::kCommandTimedOut)},
  };
  for (std::size_t n = 0; n < cases.size(); ++n) {
    const auto& c = cases[n];
    const fs::path root = dir / ("real" + std::to_string(n));
    for (const auto& [file, text] : c.modules) env_test::write_file(root / "modules" / file, text);
    fs::create_directories(root / "modules");
    const auto fake = root / "bin/python3";
    env_test::write_file(fake, "#!/bin/bash\nexport PYTHONPATH='" + (root / "modules").string() +
                                   "'\nexec -a \"$0\" " + python.string() + " \"$@\"\n");
    fs::permissions(fake, fs::perms::owner_all);
    ::setenv("PATH", ((root / "bin").string() + ":/usr/bin:/bin").c_str(), 1);
    const le::ProbeLimits limits{.run = c.limit, .tool = c.limit};

    configure("python", std::nullopt);
    auto detection = std::async(std::launch::async, [&] { return detect_json("python", limits); });
    const auto chosen = le::selected("python", limits);
    const auto detected = detection.get();
    ASSERT_TRUE(detected.has_value()) << c.name << ": " << detected.error();
    const auto listed = paths_under(detected->at("alternatives"), root);
    if (c.error) {
      EXPECT_EQ(listed, std::vector<std::string>{}) << c.name;
      EXPECT_NE(said(chosen), said(fake.string())) << c.name;
    } else {
      EXPECT_EQ(listed, std::vector<std::string>{fake.string()}) << c.name;
      EXPECT_EQ(said(chosen), said(fake.string())) << c.name;
    }

    configure("python", fake);
    auto configured = std::async(std::launch::async, [&] { return detect_json("python", limits); });
    const auto named = le::selected("python", limits);
    const auto with = configured.get();
    ASSERT_TRUE(with.has_value()) << c.name << ": " << with.error();
    if (c.error) {
      ASSERT_TRUE(with->contains("error")) << c.name;
      const std::string error(with->at("error").as_string());
      EXPECT_NE(error.find(*c.error), std::string::npos) << c.name << ": " << error;
      EXPECT_FALSE(error.empty()) << c.name;
      EXPECT_EQ(said(named), said(std::unexpected(error))) << c.name;
    } else {
      EXPECT_EQ(with->at("path"), json::value(fake.string())) << c.name;
      EXPECT_EQ(said(named), said(fake.string())) << c.name;
    }
  }
}

// The Python probe's two runs exactly as the environment manager's design gives them: the probe
// script, then (when its answer says compatible) the package script with the catalogue's names,
// each an interpreter start of its own, judged by its exit status and its whole output as one
// JSON value, each allowed `limit`. The error text of the first run that fails, or the path the
// probe script reported.
common::Result<std::string> reference_python_probe(const fs::path& python,
                                                   std::chrono::milliseconds limit) {
  constexpr const char* kProbe =
      "import sys,json,importlib,ssl,sqlite3\n"
      "checks=[]\n"
      "for name in ['pip','uv','mcp','httpx','requests']:\n"
      " try:\n"
      "  importlib.import_module(name); checks.append({'name':name,'available':True})\n"
      " except Exception as e:\n"
      "  checks.append({'name':name,'available':False,'error':str(e)})\n"
      "print(json.dumps({'path':sys.executable,'version':'.'.join(map(str,sys.version_info[:3])),"
      "'compatible':sys.version_info >= (3,10),'checks':checks}))";
  constexpr const char* kPackages =
      "import json,sys,importlib.metadata as m\n"
      "result=[]\n"
      "for name in json.loads(sys.argv[1]):\n"
      " try: result.append({'name':name,'available':True,'version':m.version(name)})\n"
      " except m.PackageNotFoundError: result.append({'name':name,'available':False})\n"
      "print(json.dumps(result))";
  auto probe = probe_run(python, {"-c", kProbe}, limit);
  if (!probe) return common::fail(probe.error());
  auto parsed = common::json::parse(*probe);
  if (!parsed) return unreadable(python, "版本信息", parsed.error());
  if (!common::json::true_member(*parsed, "compatible")) {
    return common::fail("Python 版本过旧，需要 3.10 或更高版本");
  }
  json::array queried;
  for (const auto& name : le::python_packages())
    queried.emplace_back(name.substr(0, name.find(">=")));
  auto packages = probe_run(python, {"-c", kPackages, common::json::write(queried)}, limit);
  if (!packages) return common::fail(packages.error());
  if (auto list = common::json::parse(*packages); !list) {
    return unreadable(python, "软件包信息", list.error());
  }
  return std::string(parsed->at("path").as_string());
}

// Real interpreters whose modules (ahead of the standard library's, on PYTHONPATH) or
// distribution finder (in their sitecustomize) do something at one step of a run: detection,
// selection and the configured executable's error are what the two runs one after the other
// give, each run judged on its own. An interpreter start runs one of the two scripts, never
// both, and each at most once per probe.
TEST_F(Selection, RealPythonCandidatesAreJudgedAsTheirOwnRuns) {
  const fs::path python = "/usr/bin/python3";
  if (!fs::exists(python)) GTEST_SKIP() << "no python3";
  // Long enough for the probe script's imports on a busy machine; the runs that must time out
  // never end by themselves.
  const auto limit = test_support::scaled(6s);
  const auto exits_with = [](const std::string& how) {
    return "import atexit,os,sys\n"
           "def last():\n sys.stdout.flush()\n " +
           how + "\natexit.register(last)\n";
  };
  const auto finder = [](const std::string& what) {
    return "import sys\nclass Finder:\n def find_spec(self, *args, **kwargs):\n  return None\n"
           " def find_distributions(self, *args, **kwargs):\n  " +
           what + "\n  return iter(())\nsys.meta_path.append(Finder())\n";
  };
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> modules;
  };
  const std::vector<Case> cases = {
      {"nothing of its own", {}},
      {"an exit handler ends the run with status 1",
       {{"mcp.py", exits_with("sys.stderr.write('exit handler says no\\n'); os._exit(1)")}}},
      {"an exit handler prints", {{"mcp.py", exits_with("print('bye')")}}},
      {"a module leaves a thread running",
       {{"httpx.py",
         "import threading,time\nthreading.Thread(target=time.sleep, args=(600,)).start()\n"}}},
      {"the package script hangs", {{"sitecustomize.py", finder("import time; time.sleep(600)")}}},
      {"the package script fails",
       {{"sitecustomize.py", finder("raise RuntimeError('package broke')")}}},
      {"the probe script hangs", {{"uv.py", "import time; time.sleep(600)\n"}}},
      {"ssl missing", {{"ssl.py", "raise ImportError('no ssl here')\n"}}},
      {"a module prints when imported", {{"mcp.py", "print('hello')\n"}}},
      {"a module ends the interpreter", {{"requests.py", "import os; os._exit(3)\n"}}},
  };
  for (std::size_t n = 0; n < cases.size(); ++n) {
    const auto& c = cases[n];
    SCOPED_TRACE(c.name);
    const fs::path root = dir / ("own" + std::to_string(n));
    fs::create_directories(root / "modules");
    for (const auto& [file, text] : c.modules) env_test::write_file(root / "modules" / file, text);
    const auto starts = root / "starts";
    const auto fake = root / "bin/python3";
    // Notes the first line of every script it is started with ("-P" "-c" <script> …).
    env_test::write_file(fake, "#!/bin/bash\nexport PYTHONPATH='" + (root / "modules").string() +
                                   "'\nprintf '%s\\n' \"${3%%$'\\n'*}\" >> '" + starts.string() +
                                   "'\nexec -a \"$0\" " + python.string() + " \"$@\"\n");
    fs::permissions(fake, fs::perms::owner_all);
    ::setenv("PATH", ((root / "bin").string() + ":/usr/bin:/bin").c_str(), 1);
    const le::ProbeLimits limits{.run = limit, .tool = limit};

    // The reference, detection and selection at the same time: they share nothing.
    configure("python", std::nullopt);
    auto reference =
        std::async(std::launch::async, [&] { return reference_python_probe(fake, limit); });
    auto detection = std::async(std::launch::async, [&] { return detect_json("python", limits); });
    const auto chosen = le::selected("python", limits);
    const auto expected = reference.get();
    const auto detected = detection.get();
    ASSERT_TRUE(detected.has_value()) << detected.error();
    const auto listed = paths_under(detected->at("alternatives"), root);
    if (expected) {
      EXPECT_EQ(*expected, fake.string());
      EXPECT_EQ(listed, std::vector<std::string>{fake.string()});
      EXPECT_EQ(said(chosen), said(fake.string()));
    } else {
      EXPECT_EQ(listed, std::vector<std::string>{});
      EXPECT_NE(said(chosen), said(fake.string()));
    }

    configure("python", fake);
    auto configured = std::async(std::launch::async, [&] { return detect_json("python", limits); });
    const auto named = le::selected("python", limits);
    const auto with = configured.get();
    ASSERT_TRUE(with.has_value()) << with.error();
    if (expected) {
      EXPECT_EQ(with->at("path"), json::value(fake.string()));
      EXPECT_EQ(said(named), said(fake.string()));
    } else {
      EXPECT_EQ(with->at("available"), json::value(false));
      const json::value* error = with->if_contains("error");
      EXPECT_EQ(error != nullptr ? *error : json::value(nullptr), json::value(expected.error()));
      EXPECT_EQ(said(named), said(std::unexpected(expected.error())));
    }

    // One probe on its own: one start of the probe script and one of the package script.
    fs::remove(starts);
    (void)le::probe("python", fake, limits);
    std::istringstream lines(env_test::read_file(starts));
    std::vector<std::string> scripts;
    for (std::string line; std::getline(lines, line);) scripts.push_back(line);
    std::sort(scripts.begin(), scripts.end());
    EXPECT_EQ(scripts, (std::vector<std::string>{"import json,sys,importlib.metadata as m",
                                                 "import sys,json,importlib,ssl,sqlite3"}));
  }
}

// ---- the probe round ----------------------------------------------------------------------

std::vector<fs::path> numbered(std::size_t n) {
  std::vector<fs::path> out;
  for (std::size_t i = 0; i < n; ++i) out.emplace_back("/candidate/" + std::to_string(i));
  return out;
}

le::ProbeOutcome answer_of(const fs::path& candidate) {
  return le::ProbeRecord{.kind = "python", .path = candidate.string()};
}

// A probe that throws is an answer of the round once the reading reaches it, and only then;
// the outcomes before it are read, in order.
TEST(ProbeRound, AThrowingProbeIsAnAnswer) {
  struct Case {
    std::string name;
    std::function<void()> thrower;
    std::size_t stop_after;  // the reader has enough after this many outcomes
    common::Status expected;
    std::size_t read;
  };
  const std::vector<Case> cases = {
      {"runtime_error", [] { throw std::runtime_error("probe blew up"); }, 99,
       std::unexpected(std::string("probe blew up")), 3},
      {"system_error",
       [] { throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again)); },
       99, std::unexpected(common::os_error(EAGAIN)), 3},
      {"not an exception", [] { throw 42; }, 99, std::unexpected(std::string(le::kProbeAborted)), 3},
      {"after the reader has enough", [] { throw std::runtime_error("late"); }, 2, {}, 2},
  };
  for (const auto& c : cases) {
    std::vector<std::size_t> read;
    const auto prober = [&](const fs::path& candidate, const le::ProbeLimits&) -> le::ProbeOutcome {
      if (candidate == "/candidate/3") c.thrower();
      return answer_of(candidate);
    };
    const auto reader = [&](std::size_t i, le::ProbeOutcome outcome) {
      EXPECT_EQ(outcome, answer_of(numbered(8)[i])) << c.name;
      read.push_back(i);
      return read.size() == c.stop_after ? le::Need::kNothing : le::Need::kEvery;
    };
    EXPECT_EQ(le::probe_in_order(numbered(8), {}, prober, reader), c.expected) << c.name;
    std::vector<std::size_t> in_order(c.read);
    for (std::size_t i = 0; i < c.read; ++i) in_order[i] = i;
    EXPECT_EQ(read, in_order) << c.name;
  }
}

// Candidates start as the reader needs them: every one at once while it needs every outcome,
// else the next once the ones before have ended or once the one started last has run for the
// round's patience; a round settled by its first outcomes starts nothing more.
TEST(ProbeRound, StartsWhatTheReaderNeeds) {
  constexpr auto kNever = std::chrono::hours(1);
  struct Probe {
    bool answers = true;
    std::optional<std::size_t> waits_for;  // runs until this candidate has started
  };
  struct Case {
    std::string name;
    le::Need first;
    std::chrono::milliseconds patience;
    std::vector<Probe> probes;
    std::vector<le::Need> needs;       // the reader's answer after each outcome
    std::vector<std::size_t> started;  // the candidates started
    bool exactly;                      // no other candidate started
  };
  using le::Need;
  const std::vector<Case> cases = {
      {"a first answer settles it",
       Need::kNext,
       kNever,
       {{}, {}, {}, {}},
       {Need::kNothing},
       {0},
       true},
      {"failures one after the other",
       Need::kNext,
       kNever,
       {{.answers = false}, {.answers = false}, {}, {}},
       {Need::kNext, Need::kNext, Need::kNothing},
       {0, 1, 2},
       true},
      {"a slow first does not hold up the next",
       Need::kNext,
       20ms,
       {{.answers = false, .waits_for = 1}, {}, {}, {}},
       {Need::kNext, Need::kNothing},
       {0, 1},
       false},
      {"every outcome needed: all at once",
       Need::kEvery,
       kNever,
       {{.waits_for = 3}, {}, {}, {}},
       {Need::kEvery, Need::kEvery, Need::kEvery, Need::kEvery},
       {0, 1, 2, 3},
       true},
      {"the reader comes to need every outcome",
       Need::kNext,
       kNever,
       {{}, {.waits_for = 3}, {}, {}},
       {Need::kEvery, Need::kEvery, Need::kEvery, Need::kEvery},
       {0, 1, 2, 3},
       true},
  };
  for (const auto& c : cases) {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::size_t> started;
    bool gave_up = false;
    const auto candidates = numbered(c.probes.size());
    const auto prober = [&](const fs::path& candidate, const le::ProbeLimits&) -> le::ProbeOutcome {
      const std::size_t i = std::stoul(candidate.filename().string());
      const Probe& probe = c.probes[i];
      {
        std::unique_lock held(mutex);
        started.push_back(i);
        changed.notify_all();
        if (probe.waits_for) {
          const auto there = [&] {
            return std::find(started.begin(), started.end(), *probe.waits_for) != started.end();
          };
          gave_up = gave_up || !changed.wait_for(held, test_support::scaled(30s), there);
        }
      }
      if (!probe.answers) return std::unexpected(std::string("no"));
      return answer_of(candidate);
    };
    const auto reader = [&](std::size_t i, le::ProbeOutcome) { return c.needs.at(i); };
    EXPECT_TRUE(le::probe_in_order(candidates, {}, prober, reader, c.first, c.patience)) << c.name;
    EXPECT_FALSE(gave_up) << c.name;
    std::sort(started.begin(), started.end());
    if (c.exactly) {
      EXPECT_EQ(started, c.started) << c.name;
    } else {
      EXPECT_TRUE(std::includes(started.begin(), started.end(), c.started.begin(), c.started.end()))
          << c.name;
    }
  }
}

// With one task or a few to spare, detection and selection get by with the threads they have
// (or answer the refusal); in a process that may start no further task, every way into the
// round answers the system's refusal. The process lives on.
TEST_F(Selection, RefusedThreadsAreAnAnswer) {
  if (!thread_limit::in_child()) {
    const auto outcome = thread_limit::run_in_child();
    if (!outcome) GTEST_SKIP() << thread_limit::kNeedsRoot;
    EXPECT_EQ(*outcome, "");
    return;
  }
  const auto python = fake_python(dir / "bin/python3", {});
  fake_node(dir / "node/bin/node", {});
  ::setenv("PATH", ((dir / "bin").string() + ":" + (dir / "node/bin").string() + ":/usr/bin:/bin").c_str(), 1);
  const le::ProbeLimits limits{.run = test_support::scaled(10s), .tool = test_support::scaled(10s)};

  // One task to spare, then a few: the round gets by with the threads it has (or answers
  // the refusal), and every call returns.
  for (const std::size_t spare : {1u, 2u, 6u}) {
    thread_limit::allow(spare);
    for (const std::string kind : {"node", "python"}) {
      const auto detected = le::detect(kind, limits);
      if (!detected) {
        EXPECT_FALSE(detected.error().empty()) << kind << " +" << spare;
      }
      const auto chosen = le::selected(kind, limits);
      if (!chosen) {
        EXPECT_FALSE(chosen.error().empty()) << kind << " +" << spare;
      }
    }
  }

  // The threads of the rounds before end just after their last job: counting them as this
  // process's own would leave room for as many more.
  const auto until = std::chrono::steady_clock::now() + test_support::scaled(10s);
  while (thread_limit::tasks() > 1 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(thread_limit::tasks(), 1u);
  thread_limit::allow(0);
  const auto refused = [](const std::string& error) { return error.starts_with(common::kThreadFailed); };
  const auto round = le::probe_in_order(
      numbered(3), {}, [](const fs::path& c, const le::ProbeLimits&) { return answer_of(c); },
      [](std::size_t, le::ProbeOutcome) { return le::Need::kEvery; });
  ASSERT_FALSE(round.has_value());
  EXPECT_TRUE(refused(round.error())) << round.error();
  for (const std::string kind : {"node", "python"}) {
    const auto detected = le::detect(kind, limits);
    ASSERT_FALSE(detected.has_value()) << kind;
    EXPECT_TRUE(refused(detected.error())) << detected.error();
    const auto chosen = le::selected(kind, limits);
    ASSERT_FALSE(chosen.has_value()) << kind;
    EXPECT_TRUE(refused(chosen.error())) << chosen.error();
  }

  // A round that has one thread probes every candidate on it, in order.
  thread_limit::allow(1);
  std::vector<std::size_t> read;
  EXPECT_TRUE(le::probe_in_order(
      numbered(20), {}, [](const fs::path& c, const le::ProbeLimits&) { return answer_of(c); },
      [&](std::size_t i, le::ProbeOutcome outcome) {
        EXPECT_TRUE(outcome.has_value());
        read.push_back(i);
        return le::Need::kEvery;
      }));
  EXPECT_EQ(read.size(), 20u);

  // With tasks to spare again, the answers are the usual ones.
  thread_limit::allow(40);
  EXPECT_EQ(le::selected("python", limits), Selected(python.string()));
}

// ---- the host's working folder --------------------------------------------------------------

// Python 3.11 and later run the probe with -P; one without -P (here a Python that refuses
// it) runs it in another folder. Either way nothing from the start folder is imported, and
// the probe's record is the one the interpreter gives anywhere else.
TEST_F(Selection, ProbesNeverImportFromTheStartFolder) {
  const fs::path python = "/usr/bin/python3";
  if (!fs::exists(python)) GTEST_SKIP() << "no python3";
  const auto limits = le::ProbeLimits{.run = test_support::scaled(30s), .tool = test_support::scaled(30s)};
  const auto elsewhere = le::probe("python", python, limits);
  if (!elsewhere && elsewhere.error().find("Python 版本过旧") != std::string::npos) GTEST_SKIP();
  ASSERT_TRUE(elsewhere.has_value()) << elsewhere.error();
  const auto safe_path = le::output(python, {"-P", "-c", "pass"}, limits.run);
  if (!safe_path) GTEST_SKIP() << "python3 without -P: " << safe_path.error();

  // A Python before 3.11 refuses -P as these do; without it, it is the same interpreter.
  const auto old = script(dir / "old/python3",
                          "if [ \"$1\" = -P ]; then echo 'Unknown option: -P' >&2; exit 2; fi\n"
                          "exec " + python.string() + " \"$@\"");
  for (const auto& interpreter : {python, old}) {
    const env_test::PlantedFolder planted(dir / "start");
    const auto record = le::probe("python", interpreter, limits);
    ASSERT_TRUE(record.has_value()) << interpreter << ": " << record.error();
    EXPECT_EQ(le::to_json(*record), le::to_json(*elsewhere)) << interpreter;
    const auto pip = le::python_output(interpreter, {"-m", "pip", "--version"}, limits.run);
    EXPECT_EQ(planted.marks(), "") << interpreter;
    if (pip) {
      EXPECT_TRUE(pip->starts_with("pip ")) << *pip;
    }
  }

  // Selection and detection too.
  ::setenv("PATH", (dir / "old").c_str(), 1);
  const env_test::PlantedFolder planted(dir / "start");
  ASSERT_TRUE(le::detect("python", limits).has_value());
  ASSERT_TRUE(le::selected("python", limits).has_value());
  EXPECT_EQ(planted.marks(), "");
}

}  // namespace
