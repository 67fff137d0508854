/*
 * Sends requests to the local environment command and checks its answers together with the
 * settings file it leaves behind. Each request runs as a coroutine on the global runtime while the
 * test waits for its result. The state, the host and the settings path belong to the fixture, so
 * requests within one test build on each other and a fresh test starts with neither a file nor a
 * job. Refusals are checked as closely as successes: they must leave both the busy flag and the
 * stored text alone.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "../host_environment/fixtures.hpp"
#include "common/json.hpp"
#include "common/runtime.hpp"
#include "local_environment/command.hpp"
#include "local_environment/settings.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
namespace le = local_environment;
using env_test::script;
using env_test::TempDir;

// Holds what a running application would hand to the command: its state, its host hooks and a data
// folder of its own.
class Command : public ::testing::Test {
 protected:
  // Moves the data folder into the temporary directory, so the settings of whoever runs the tests
  // are neither read nor changed.
  void SetUp() override {
    env_test::isolate_environment(dir.path(), (dir / "bin").string() + ":/usr/bin:/bin");
  }
  // Must agree with where the command keeps its settings below XDG_DATA_HOME, which the set-up
  // points at "data".
  fs::path settings_file() const { return dir / "data/ai.quorvane.desktop/runtime/environment.json"; }
  void store(const std::string& text) { env_test::write_file(settings_file(), text); }
  std::string stored_text() const { return env_test::read_file(settings_file()); }
  // Needs a file that holds valid JSON, because the parse result is used without a check.
  json::value stored() const { return *common::json::parse(stored_text()); }
  // Blocks the calling thread until the coroutine has finished, so it belongs on the test's thread
  // and not on one of the runtime's. As it waits, the request and the fixture outlive the call.
  common::Result<json::value> run(const le::Request& request) {
    return boost::asio::co_spawn(common::runtime::global().executor(),
                                 le::local_environment(state, host, request),
                                 boost::asio::use_future)
        .get();
  }
  TempDir dir;
  le::EnvironmentState state;
  le::Host host;
};

// Wraps an error text so that it can be compared directly with a command's result.
std::unexpected<std::string> failure(std::string_view text) { return std::unexpected(std::string(text)); }

TEST_F(Command, ChecksComeInOrderAndNameTheFirstProblem) {
  struct Case {
    bool busy;
    le::Request request;
    std::string_view error;
  };
  using Names = std::vector<std::string>;
  // The rows fix which problem is reported when a request has several. Busy comes before
  // everything else, even an unknown action or a relative path. Then the kind is looked at before
  // the action: "frobnicate" without a kind reports the missing kind, and only with the valid kind
  // "node" the unknown action. Kinds are case-sensitive, so "Node" is unknown, and an empty path
  // counts as relative.
  const Case cases[] = {
      {false, {.action = "frobnicate"}, le::kMissingKind},
      {false, {.action = "frobnicate", .kind = "ruby"}, le::kUnknownKind},
      {false, {.action = "frobnicate", .kind = "node"}, le::kUnknownAction},
      {false, {.action = "detect", .kind = "Node"}, le::kUnknownKind},
      {false, {.action = "pick"}, le::kMissingKind},
      {false, {.action = "pick", .kind = "ruby"}, le::kUnknownKind},
      {false, {.action = "pick", .kind = "python"}, le::kNoFileDialog},
      {false, {.action = "locale"}, le::kMissingLocale},
      {false, {.action = "sources"}, le::kMissingSource},
      {false, {.action = "sources", .source = le::read_source_choice(json::value("https://a.example"))}, le::kEmptySource},
      {false, {.action = "select", .kind = "node"}, le::kMissingPath},
      {false, {.action = "select", .kind = "node", .path = "bin/node"}, le::kRelativePath},
      {false, {.action = "select", .kind = "python", .path = ""}, le::kRelativePath},
      {false, {.action = "install", .kind = "python", .packages = Names{"numpy", "not-a-package"}},
       le::kUnsupportedPackage},
      {false, {.action = "packages", .kind = "node", .packages = Names{"xlrd"}}, le::kUnsupportedPackage},
      {false, {.action = "install"}, le::kMissingKind},
      {true, {.action = "detect", .kind = "node"}, le::kBusy},
      {true, {.action = "sources"}, le::kBusy},
      {true, {.action = "frobnicate"}, le::kBusy},
      {true, {.action = "install", .kind = "python"}, le::kBusy},
      {true, {.action = "packages", .kind = "python", .packages = Names{"numpy"}}, le::kBusy},
      {true, {.action = "pick", .kind = "node"}, le::kBusy},
      {true, {.action = "select", .kind = "node", .path = "relative"}, le::kBusy},
  };
  for (const auto& c : cases) {
    state.busy = c.busy;
    EXPECT_EQ(run(c.request), failure(c.error)) << c.request.action << " busy=" << c.busy;
    // A refused request must leave the flag as it found it. Clearing it would let a second job
    // start beside a running one, and setting it would block every later job.
    EXPECT_EQ(state.busy.load(), c.busy) << c.request.action;
  }
  // After all rows there is still no settings file, so none of the refusals wrote anything.
  EXPECT_FALSE(fs::exists(settings_file()));
}

TEST_F(Command, StatusOpenAndLocaleAreServedWhileAnInstallationRuns) {
  const auto idle = run({.action = "status"});
  ASSERT_TRUE(idle.has_value()) << idle.error();
  // Without a settings file the sources are the official ones, and progress is null because no job
  // has reported yet.
  json::object expected{{"busy", false},
                        {"progress", nullptr},
                        {"sources", le::to_json(le::official_sources())},
                        {"action", ""},
                        {"packages", json::array()}};
  EXPECT_EQ(*idle, json::value(expected));

  // Puts the state by hand into the shape of a running installation, so that no real job is
  // needed. It stays busy to the end of the test, which makes the open and locale requests below
  // run under it too.
  state.busy = true;
  le::progress(state, "python", "resolve", 0, std::nullopt, "", "");
  **state.action.lock() = "install";
  **state.packages.lock() = {"numpy"};
  const auto busy = run({.action = "status"});
  ASSERT_TRUE(busy.has_value()) << busy.error();
  EXPECT_EQ(busy->at("busy"), json::value(true));
  EXPECT_EQ(busy->at("action"), json::value("install"));
  EXPECT_EQ(busy->at("packages"), json::value(json::array{"numpy"}));
  EXPECT_EQ(busy->at("progress").at("phase"), json::value("resolve"));

  std::vector<std::string> scripts;
  // Stands in for the main window and keeps each script it is asked to evaluate; the single
  // expected entry shows that one request evaluates once.
  host.open_main = [&](std::string_view script) -> common::Status {
    scripts.emplace_back(script);
    return {};
  };
  EXPECT_EQ(run({.action = "open"}), json::value(true));
  EXPECT_EQ(scripts, std::vector<std::string>{"window.dispatchEvent(new CustomEvent('app:local-environment'))"});
  EXPECT_EQ(run({.action = "locale", .locale = "zh-CN"}),
            json::value(le::to_json(le::mirror_sources())));
}

// A host without a window hook is no error, so the answer is still true. With a hook, its error
// text reaches the caller unchanged.
TEST_F(Command, OpenWithoutMainWindowAnswersTrueAndPassesEvaluationErrorsOn) {
  EXPECT_EQ(run({.action = "open"}), json::value(true));
  host.open_main = [](std::string_view) -> common::Status { return common::fail("evaluation failed"); };
  EXPECT_EQ(run({.action = "open"}), failure("evaluation failed"));
}

TEST_F(Command, LocaleIsWrittenOnlyWhenItChanges) {
  // The unusual spacing is deliberate: any rewrite, even one with the same values, would change
  // the text and be noticed.
  const std::string original = "{ \"locale\" : \"en\", \"node\" : null }";
  store(original);
  EXPECT_EQ(run({.action = "locale", .locale = "en"}),
            json::value(le::to_json(le::official_sources())));
  EXPECT_EQ(stored_text(), original);

  // A real change is written, and the null "node" beside it has to survive: the other settings are
  // carried over.
  EXPECT_EQ(run({.action = "locale", .locale = "zh-CN"}),
            json::value(le::to_json(le::mirror_sources())));
  EXPECT_EQ(stored(), json::value(json::object{{"locale", "zh-CN"}, {"node", nullptr}}));
}

TEST_F(Command, SourcesStoreExactlyTheFourNormalisedMembers) {
  store(R"({"locale":"en","sources":{"npm":"https://old.example"}})");
  // Covers the clean-up of each address: outer blanks go, one or more closing slashes go
  // ("simple//" becomes "simple"), and the member "extra" is not stored.
  const json::value given = json::object{{"node", " https://n.example/dist/ "},
                                         {"python", "https://p.example"},
                                         {"pypi", "https://i.example/simple//"},
                                         {"npm", "https://r.example"},
                                         {"extra", "https://x.example"}};
  const json::object expected{{"node", "https://n.example/dist"},
                              {"python", "https://p.example"},
                              {"pypi", "https://i.example/simple"},
                              {"npm", "https://r.example"}};
  EXPECT_EQ(run({.action = "sources", .source = le::read_source_choice(given)}), json::value(expected));
  // The old "sources" object is replaced as a whole while the locale next to it stays.
  EXPECT_EQ(stored(), json::value(json::object{{"locale", "en"}, {"sources", expected}}));

  // Taken after the successful change, so each refusal below is held against the exact text, not
  // just the values.
  const std::string before = stored_text();
  json::object missing = given.as_object();
  missing.erase("pypi");
  EXPECT_EQ(run({.action = "sources", .source = le::read_source_choice(json::value(missing))}), failure(le::kEmptySource));
  json::object not_text = given.as_object();
  // A number in place of an address is reported like a missing one, as an empty source.
  not_text["python"] = 3;
  EXPECT_EQ(run({.action = "sources", .source = le::read_source_choice(json::value(not_text))}), failure(le::kEmptySource));
  json::object plain = given.as_object();
  // An address that is filled in but uses plain http gets a different error from an empty one.
  plain["npm"] = "http://r.example";
  EXPECT_EQ(run({.action = "sources", .source = le::read_source_choice(json::value(plain))}), failure(le::kSourceRefused));
  EXPECT_EQ(stored_text(), before);
}

// Lays out a Node.js folder with the npm and npx scripts beside a fake node. Called with -p it
// prints the given answer, otherwise a version number. The answer sits inside single quotes in the
// script, so it must not contain one.
fs::path fake_node(const fs::path& dir, const std::string& answer) {
  env_test::write_file(dir / "lib/node_modules/npm/bin/npm-cli.js", "");
  env_test::write_file(dir / "lib/node_modules/npm/bin/npx-cli.js", "");
  return script(dir / "bin/node",
                "if [ \"$1\" = -p ]; then printf '%s' '" + answer + "'; else echo 10.9.2; fi");
}

TEST_F(Command, SelectStoresTheProbedPathAndKeepsTheSettingOnFailure) {
  store(R"({"node":"/old/node"})");
  const auto reported = dir / "real/bin/node";
  // The probe's answer names the real file, while the request below goes through the link.
  fake_node(dir / "real", R"({"version":"22.12.0","path":")" + reported.string() + R"("})");
  const auto link = dir / "link-node";
  fs::create_symlink(reported, link);

  const auto record = run({.action = "select", .kind = "node", .path = link.string()});
  ASSERT_TRUE(record.has_value()) << record.error();
  EXPECT_EQ(record->at("path"), json::value(reported.string()));
  // What is stored is the path the probe reported, not the link that was asked for, so moving the
  // link later does not change the choice.
  EXPECT_EQ(stored().at("node"), json::value(reported.string()));

  // Version 18 is below the required 20. The probe itself works, but the earlier choice has to
  // stay.
  const auto old = fake_node(dir / "old", R"({"version":"18.0.0","path":"/x/node"})");
  EXPECT_EQ(run({.action = "select", .kind = "node", .path = old.string()}),
            failure("Node.js 版本过旧，需要 20 或更高版本"));
  EXPECT_EQ(stored().at("node"), json::value(reported.string()));

  // "link-node\0/x" would run "link-node": refused before anything is looked at.
  EXPECT_EQ(run({.action = "select", .kind = "node", .path = link.string() + '\0' + "/x"}),
            failure("路径包含空字符"));
  // The length is given because a plain literal would end at the NUL. The path is relative as
  // well, and the error shows that the NUL is looked for first.
  EXPECT_EQ(run({.action = "select", .kind = "node", .path = std::string("rel\0", 4)}), failure("路径包含空字符"));
  EXPECT_EQ(stored().at("node"), json::value(reported.string()));

  // A configured executable holding a NUL byte (written by hand) counts as none.
  store(R"({"python":"/usr/bin/python3\u0000/x"})");
  const auto python = le::configured_python();
  ASSERT_TRUE(python.has_value()) << python.error();
  // Two layers are checked: reading the settings succeeded, and the value inside is empty, so a
  // bad entry does not turn into an error.
  EXPECT_FALSE(python->has_value());
}

TEST_F(Command, AutoClearsTheChoiceBeforeDetecting) {
  // The stored path does not exist, so detection that still honoured it would have nothing to run.
  store(R"({"python":"/nowhere/python3","locale":"en"})");
  const auto record = run({.action = "auto", .kind = "python"});
  ASSERT_TRUE(record.has_value()) << record.error();
  // Only the kind is compared, since which Python is found depends on the machine.
  EXPECT_EQ(record->at("kind"), json::value("python"));
  // The choice is set to null, not removed, and the locale is left as it was.
  EXPECT_EQ(stored(), json::value(json::object{{"python", nullptr}, {"locale", "en"}}));
}

}  // namespace
