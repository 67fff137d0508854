// The local environment tab in the application's own web view: what it shows comes from the
// host's detection over IPC, the host opens it by its DOM event, and an installation against
// local HTTPS servers in place of the download servers runs through the page's progress area.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <filesystem>
#include <optional>
#include <string>

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "../local_environment/stand_in.hpp"
#include "common/crypto.hpp"
#include "local_environment/detection.hpp"
#include "local_environment/installer.hpp"
#include "local_environment/settings.hpp"
#include "page_fixture.hpp"
#include "paths/app_paths.hpp"
#include "paths/files.hpp"
#include "sys/child.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using page_test::evaluate_json;
using page_test::js_string;
using page_test::page;

// Drives one shared page from the test process: each test opens a route, waits for a condition in
// the DOM, and compares what the page shows with the host's own functions, a program's output or
// local servers. The helpers build JavaScript expressions as strings and read them back through
// evaluate_json, so an element is looked up anew each time a script runs. The tests share the
// host's settings file and the page's `app_setting` entry in localStorage, so those that need
// certain contents write them first. A detection goes on after the tab appears, which is why
// several tests end by waiting for it to settle.
constexpr std::string_view kTab = "#/settings?tab=local-environment";

// Returns script text, not an element. `inner` lands inside a single-quoted JavaScript string, so
// it must use double quotes for its own attributes. card("node", "progress") looks for a
// `progress` element below the tab's element with data-kind "node"; without a match the expression
// is null, hence the `?.` that callers append.
std::string card(std::string_view kind, std::string_view inner) {
  return "document.querySelector('[data-testid=\"local-environment\"] [data-kind=\"" + std::string(kind) + "\"] " +
         std::string(inner) + "')";
}

// A missing element and one without text both come back as an empty string, so comparing with ""
// also passes when the element is not there at all.
std::string text_of(std::string_view expression) {
  auto value = evaluate_json("return " + std::string(expression) + "?.textContent?.trim() ?? null;");
  return value.is_string() ? std::string(value.as_string()) : std::string();
}

// Answers strings only, as an input's value is. The value of a `progress` element is a number and
// would come back empty here, so the installation test reads it through evaluate instead.
std::string value_of(std::string_view expression) {
  auto value = evaluate_json("return " + std::string(expression) + "?.value ?? null;");
  return value.is_string() ? std::string(value.as_string()) : std::string();
}

// The text of the tab, for failure messages.
std::string shown() { return text_of("document.querySelector('[data-testid=\"local-environment\"]')"); }

// Waits until both cards show a detection's outcome (a version, or that none was found).
bool detected() {
  // Both texts must begin with a digit. A card saying '未检测到可用环境' does not match and would use up
  // the whole minute, so a caller has to know beforehand that both runtimes exist.
  const std::string node = card("node", "[data-testid=\"environment-status\"]") + "?.textContent.trim()";
  const std::string python = card("python", "[data-testid=\"environment-status\"]") + "?.textContent.trim()";
  return page().wait_for("/^\\d/.test(" + node + " ?? '') && /^\\d/.test(" + python + " ?? '')", 60s);
}

// Waits until neither card is detecting any more.
bool detection_settled() {
  // Counts on the cards being rendered, since a missing one reads as undefined, which differs from
  // each of these strings. The last condition covers the moment before the Node.js card has any
  // text, when it is not '检测中…' either.
  return page().wait_for(card("node", "[data-testid=\"environment-status\"]") + "?.textContent.trim() !== '检测中…' && " +
                             card("python", "[data-testid=\"environment-status\"]") +
                             "?.textContent.trim() !== '检测中…' && " + card("node", "[data-testid=\"environment-status\"]") +
                             "?.textContent.trim() !== ''",
                         60s);
}

// The first line a program prints for `--version`.
std::string version_line(const std::string& program) {
  // Standard output and error are joined, so the version is found on whichever stream the program
  // uses. Without a line break find() gives npos and substr() keeps the whole text. A failed run
  // is returned as text too, so the caller's comparison fails with the reason in its message.
  auto done = sys::child::run_bounded(program, {"--version"}, 20s, true);
  if (!done) return "error: " + done.error().text;
  std::string out = done->out + done->err;
  return out.substr(0, out.find('\n'));
}

// The tests write the settings file in this directory, and the installation test expects the
// installed Node.js below its "node" folder.
fs::path runtime_directory() { return *paths::app_paths::runtime_directory(); }

TEST(LocalEnvironmentTab, ShowsTheNodeJsAndPythonTheHostFindsOnThisMachine) {
  // Runs before the page is touched, and a machine that lacks either runtime skips the whole test,
  // because the wait below needs a version in both cards.
  for (const char* kind : {"node", "python"}) {
    // What the host itself detects, configured executables cleared as the "自动检测" button does.
    auto detected = local_environment::detect(kind);
    ASSERT_TRUE(detected.has_value()) << detected.error();
    const auto first = local_environment::first_usable(*detected);
    // "Nothing usable" can show as a missing value or as a null pointer, so both are tested before
    // anything relies on a detected runtime.
    if (!first || *first == nullptr) GTEST_SKIP() << "no " << kind << " on this machine";
  }
  ASSERT_TRUE(page().open(kTab, "settings"));
  ASSERT_TRUE(page().wait_for("document.querySelector('[data-testid=\"local-environment\"]') !== null"));
  ASSERT_TRUE(detected()) << shown();

  for (const char* kind : {"node", "python"}) {
    SCOPED_TRACE(kind);
    const std::string path = value_of(card(kind, "[data-testid=\"environment-path\"]"));
    ASSERT_FALSE(path.empty());
    ASSERT_TRUE(fs::path(path).is_absolute()) << path;
    const std::string status = text_of(card(kind, "[data-testid=\"environment-status\"]"));
    // "v22.1.0" for Node.js, "Python 3.11.2" for Python: the card shows the number.
    const std::string reported = version_line(path);
    // A substring search lets the prefixes differ: "22.1.0" is found in "v22.1.0" and "3.11.2" in
    // "Python 3.11.2".
    EXPECT_NE(reported.find(status), std::string::npos) << "the card shows " << status << ", " << path << " says " << reported;
    // An empty status would be found at position 0 of any text, so the search above proves nothing
    // without this check.
    EXPECT_FALSE(status.empty());
  }
  // The checks of the tools beside them: npm and npx, pip, uv, mcp, httpx and requests.
  auto checks = evaluate_json(
      "return [...document.querySelectorAll('[data-testid=\"local-environment\"] [data-testid=\"environment-checks\"] li span:first-child')]"
      ".map((e) => e.textContent.trim());");
  // The names were gathered over both cards, so one passes whichever card lists it. The label in
  // the item's first span is what counts here, not whether the tool was found.
  for (const char* name : {"npm", "npx", "pip", "uv", "mcp", "httpx", "requests"}) {
    EXPECT_NE(std::find(checks.as_array().begin(), checks.as_array().end(), json::value(name)), checks.as_array().end())
        << name << " in " << json::serialize(checks);
  }
}

// "Verify and use" answers under the card's buttons in the window, through the host: the
// detected Node.js is verified and used, a path that is no executable is refused, and
// "自动检测" puts the detected one back.
TEST(LocalEnvironmentTab, VerifyAndUseAnswersUnderTheCardForAUsablePathAndForOneThatIsNot) {
  auto found = local_environment::detect("node");
  ASSERT_TRUE(found.has_value()) << found.error();
  const auto first = local_environment::first_usable(*found);
  if (!first || *first == nullptr) GTEST_SKIP() << "no node on this machine";
  ASSERT_TRUE(page().open(kTab, "settings"));
  ASSERT_TRUE(page().wait_for("document.querySelector('[data-testid=\"local-environment\"]') !== null"));
  const std::string status = card("node", "[data-testid=\"environment-status\"]") + "?.textContent.trim()";
  // Waits for the Node.js card alone, so this test also runs on a machine without Python. The path
  // is read afterwards, once a detection has filled it in.
  ASSERT_TRUE(page().wait_for("/^\\d/.test(" + status + " ?? '')", 60s)) << shown();
  const std::string path = value_of(card("node", "[data-testid=\"environment-path\"]"));
  ASSERT_FALSE(path.empty());
  // Also script text, so each wait below finds the element's current state. It is read without
  // `?.`: the element has to exist even when there is nothing to report, which the state '' at the
  // end of the test stands for.
  const std::string line = card("node", "[data-testid=\"environment-verification\"]");

  ASSERT_TRUE(page().evaluate(card("node", "[data-action=\"select\"]") + ".click();"));
  // State and text are tested in one condition, so a text left from one state cannot pass together
  // with another. startsWith leaves room for more words after the path.
  EXPECT_TRUE(page().wait_for(line + ".dataset.state === 'used' && " + line + ".textContent.trim().startsWith(" +
                              page_test::js_string("Verified and in use: " + path) + ")",
                              60s))
      << text_of(line);

  // The file exists, so the refusal cannot be put down to a missing path. The temporary stream
  // closes at the end of its statement, which puts the text on disk before the page submits the
  // path.
  const fs::path not_node = page().home() / "not-node.txt";
  std::ofstream(not_node) << "text\n";
  ASSERT_TRUE(page().evaluate(page_test::fill("[data-kind=\"node\"] [data-testid=\"environment-path\"]", not_node.string()) +
                              card("node", "[data-action=\"select\"]") + ".click();"));
  EXPECT_TRUE(page().wait_for(line + ".dataset.state === 'failed' && " + line +
                                  ".textContent.trim().startsWith('Verification failed: ')",
                              60s))
      << text_of(line);

  ASSERT_TRUE(page().evaluate(card("node", "[data-action=\"auto\"]") + ".click();"));
  // Waits for the message to clear and for the earlier path to return, which shows that the
  // refused path did not stay in the field. The file is removed only after that.
  ASSERT_TRUE(page().wait_for(line + ".dataset.state === '' && " + card("node", "[data-testid=\"environment-path\"]") +
                                  ".value === " + page_test::js_string(path),
                              60s))
      << text_of(line);
  fs::remove(not_node);
}

TEST(LocalEnvironmentTab, TheHostsEventOpensTheTabFromAnotherOne) {
  ASSERT_TRUE(page().open("#/settings?tab=storage", "settings"));
  // Makes sure that another tab is really on show first; otherwise the checks below could pass
  // without the event having done anything.
  ASSERT_TRUE(page().wait_for("document.querySelector('[data-settings=\"storage\"]') !== null"));
  // The same command the bridge's "local_environment_open" runs: the host dispatches the event.
  auto opened = page().evaluate("return await window.__QVX_INTERNALS__.invoke('local_environment', {action: 'open'});");
  ASSERT_TRUE(opened.has_value()) << opened.error();
  // evaluate answers JSON text, so a boolean arrives as "true" and a string keeps its quotes, as
  // in the comparison of the hash below.
  EXPECT_EQ(*opened, "true");
  ASSERT_TRUE(page().wait_for("document.querySelector('[data-testid=\"local-environment\"]') !== null"));
  EXPECT_EQ(*page().evaluate("return location.hash;"), "\"#/settings?tab=local-environment\"");
  EXPECT_EQ(*page().evaluate("return document.querySelector('[data-settings=\"storage\"]');"), "null");
  ASSERT_TRUE(detection_settled());
}

// The boxes of the elements `selector` matches, as {left, right, top, bottom} objects.
json::array boxes(std::string_view selector) {
  // The coordinates are relative to the viewport, so boxes from separate calls compare only while
  // the page neither scrolls nor changes its layout in between. An answer that is no array becomes
  // an empty one, which a caller's check of the size reports.
  auto value = evaluate_json("return [...document.querySelectorAll(" + js_string(selector) +
                             ")].map((e) => { const r = e.getBoundingClientRect(); "
                             "return {left: r.left, right: r.right, top: r.top, bottom: r.bottom}; });");
  return value.is_array() ? value.as_array() : json::array();
}

// Whole-number coordinates are parsed as integers and fractional ones as doubles; to_number
// converts either, where as_double would throw for an integer.
double edge(const json::value& box, const char* side) { return box.at(side).to_number<double>(); }

TEST(SettingsLayout, TheLocalEnvironmentCardsAreAsWideAsTheSettingsCard) {
  ASSERT_TRUE(page().open(kTab, "settings"));
  ASSERT_TRUE(page().wait_for("document.querySelectorAll('[data-testid=\"local-environment\"] .qvx-env-card').length === 2"));
  const json::array group = boxes(".qvx-settings-group");
  ASSERT_EQ(group.size(), 1u);
  // The selector joins two kinds of element: the two runtime cards waited for above and the
  // download sources make the three expected below.
  const json::array cards = boxes("[data-testid=\"local-environment\"] .qvx-env-card, [data-testid=\"download-sources\"]");
  ASSERT_EQ(cards.size(), 3u);
  for (const auto& card : cards) {
    // Comparing both edges checks position and width together; half a pixel is allowed for
    // fractional layout.
    EXPECT_NEAR(edge(card, "left"), edge(group[0], "left"), 0.5) << json::serialize(card);
    EXPECT_NEAR(edge(card, "right"), edge(group[0], "right"), 0.5) << json::serialize(card) << " beside " << json::serialize(group[0]);
  }
  ASSERT_TRUE(detection_settled());
}

TEST(SettingsLayout, TheLocalServiceShowsItsAddressApartFromItsButtonInACardAsWideAsTheSettingsCard) {
  ASSERT_TRUE(page().open("#/settings?tab=local-service", "settings"));
  // The element may be there before its address is, so the wait is for the start of the address;
  // measuring earlier could give the box of a shorter text.
  ASSERT_TRUE(page().wait_for("document.querySelector('[data-testid=\"local-service-url\"]')?.textContent.startsWith('ws://127.0.0.1:')"));
  const json::array address = boxes("[data-testid=\"local-service-url\"]");
  const json::array button = boxes("[data-action=\"retry-local-service\"]");
  ASSERT_EQ(address.size(), 1u);
  ASSERT_EQ(button.size(), 1u);
  // Two vertical spans overlap when each starts above the other's end. An address at 100 to 120
  // and a button at 96 to 124 share a line. With the button at 130 to 158, 130 < 120 is false, so
  // the vertical gap is measured instead: 10, which is enough.
  const bool same_line = edge(address[0], "top") < edge(button[0], "bottom") && edge(button[0], "top") < edge(address[0], "bottom");
  if (same_line) {
    // The difference is signed, so a button that overlaps the address or stands to its left gives
    // a value below 8 and fails as well.
    EXPECT_GE(edge(button[0], "left") - edge(address[0], "right"), 8.0) << json::serialize(address) << json::serialize(button);
  } else {
    EXPECT_GE(edge(button[0], "top") - edge(address[0], "bottom"), 8.0) << json::serialize(address) << json::serialize(button);
  }
  const json::array group = boxes(".qvx-settings-group");
  const json::array card = boxes("[data-testid=\"local-service\"]");
  ASSERT_EQ(card.size(), 1u);
  EXPECT_NEAR(edge(card[0], "left"), edge(group[0], "left"), 0.5);
  EXPECT_NEAR(edge(card[0], "right"), edge(group[0], "right"), 0.5) << json::serialize(card) << " beside " << json::serialize(group);
}

TEST(LocalEnvironmentTab, SourcePresetsEqualTheHostsDefaults) {
  // An empty object leaves no stored sources, so that the host's answer below consists of its
  // defaults for the locale.
  ASSERT_TRUE(paths::files::write_json(runtime_directory() / local_environment::kSettingsFileName,
                                       json::object())
                  .has_value());
  for (const char* locale : {"zh-CN", "en-US"}) {
    SCOPED_TRACE(locale);
    ASSERT_TRUE(page().evaluate("localStorage.setItem('app_setting', JSON.stringify({data: {style: {language: " +
                                js_string(locale) + "}}})); return null;"));
    ASSERT_TRUE(page().open(kTab, "settings"));
    ASSERT_TRUE(detection_settled());
    // The host's sources for the locale with nothing stored, and the page's defaults for it.
    auto host = evaluate_json("return await window.__QVX_INTERNALS__.invoke('local_environment', {action: 'locale', locale: " +
                              js_string(locale) + "});");
    // Clicks the reset button, gives the page 50 ms to update the fields, then builds an object
    // from each field's data-source name to its value, the same shape as the host's answer.
    auto form = evaluate_json(
        "document.querySelector('[data-action=\"reset-sources\"]').click();"
        "await new Promise((r) => setTimeout(r, 50));"
        "return Object.fromEntries([...document.querySelectorAll('[data-source]')].map((s) => [s.dataset.source, s.value]));");
    // Objects compare by keys and values regardless of order, so a source that only one side knows
    // fails just as a differing address does.
    EXPECT_EQ(form, host) << json::serialize(form) << " vs " << json::serialize(host);
  }
  ASSERT_TRUE(page().evaluate("localStorage.removeItem('app_setting'); return null;"));
}

// The Node.js release the test serves: "node" answers the probe only.
constexpr std::string_view kVersion = "v22.24.0";

std::string fake_node_archive() {
  installer_test::TarWriter tar;
  const std::string top = local_environment::node_archive_base(kVersion);
  tar.folder(top);
  tar.folder(top + "/bin");
  // A shell script stands in for the program: whatever its arguments, it prints JSON with the
  // version and its own path from `$0`. The version must match kVersion without the "v", and mode
  // 0755 is what makes the unpacked file executable.
  tar.file(top + "/bin/node", "#!/bin/sh\nprintf '{\"version\":\"22.24.0\",\"path\":\"%s\"}' \"$0\"\n", 0755);
  // Random bytes hardly compress, so the archive stays above 256 KB and both of its halves are
  // large enough to show as a tenth of a megabyte or more.
  tar.file(top + "/lib/payload", common::random_bytes(256 * 1024));
  return tar.finish();
}

// An HTTPS server that answers one archive in two halves: the head and the first half at once,
// the rest once released, so the page can be seen in the middle of the download.
class SplitArchive {
 public:
  SplitArchive()
      : server_([this](const test_support::HttpServer::Request& request, test_support::HttpServer::Reply& reply) {
          serve(request, reply);
        },
                authority_.issue()) {}

  // No lock guards the two fields that serve() reads, so this has to be called before a client
  // asks for the archive. Until then path_ is empty and requests are answered with 404.
  void set(std::string path, std::string body) {
    path_ = std::move(path);
    body_ = std::move(body);
  }
  std::string url(const std::string& path) const { return server_.url(path); }
  std::string ca_pem() const { return authority_.cert_pem(); }
  // Stays true once set, so a later request would get both halves without the pause.
  std::atomic<bool> release{false};

 private:
  void serve(const test_support::HttpServer::Request& request, test_support::HttpServer::Reply& reply) {
    if (request.target != path_) {
      reply.answer(404, "not here");
      return;
    }
    // Integer division gives an odd byte to the second half: 5 bytes are sent as 2 and 3.
    const std::size_t half = body_.size() / 2;
    // The full length is announced before the pause, so the client knows the total, and can work
    // out a percentage, while half of the bytes are still held back.
    reply.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n");
    reply.send(std::string_view(body_).substr(0, half));
    reply.hold(release, 60s);
    reply.send(std::string_view(body_).substr(half));
  }

  // Must stay declared before server_: members are initialised in the order of declaration, and
  // server_ is built with a certificate this one issues.
  test_support::TestAuthority authority_;
  test_support::HttpServer server_;
  std::string path_;
  std::string body_;
};

class EnvironmentVariable {
 public:
  EnvironmentVariable(const char* name, const std::string& value) : name_(name) {
    // The old value is copied before setenv runs, because the pointer from getenv may not survive
    // a change to the environment. The optional tells a variable that was unset from one that was
    // set to an empty string.
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~EnvironmentVariable() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(LocalEnvironmentTab, AnInstallationShowsItsPhasesUpToDoneAndARetryAfterAFailure) {
  installer_test::StandIn stand_in;
  SplitArchive mirror;
  const fs::path ca = page().home() / "installer-ca.pem";
  {
    // Each server has an authority of its own, so the file carries both certificates; with one
    // missing, the installer could not verify the other server.
    std::ofstream(ca) << stand_in.ca_pem() << mirror.ca_pem();
  }
  page().app().installer_ca_file = ca;
  EnvironmentVariable distribution(std::string(local_environment::kNodeDistributionVariable).c_str(), stand_in.url("/dist"));
  ASSERT_TRUE(paths::files::write_json(runtime_directory() / local_environment::kSettingsFileName,
                                json::object{{"sources", json::object{{"node", mirror.url("/mirror/node")},
                                                                      {"python", stand_in.url("/mirror/python")},
                                                                      {"pypi", stand_in.url("/simple")},
                                                                      {"npm", stand_in.url("/npm")}}}})
                  .has_value());

  // The Chinese texts of the progress area.
  ASSERT_TRUE(page().evaluate("localStorage.setItem('app_setting', JSON.stringify({data: {style: {language: 'zh-CN'}}})); return null;"));

  // A first job, started by another part of the page, waits for the version index.
  std::atomic<bool> release{false};
  // Holding the answer keeps the job in its first phase while the page is inspected. The body is
  // an object, not a list of releases, so once released it makes the job fail with
  // kNodeIndexInvalid.
  stand_in.set("/dist/index.json", installer_test::Answer{.body = "{}", .hold = &release});
  ASSERT_TRUE(page().open("#/settings?tab=storage", "settings"));
  auto started = page().evaluate(
      "return await window.__QVX_INTERNALS__.invoke('local_environment', {action: 'install', kind: 'node'});");
  ASSERT_TRUE(started.has_value()) << started.error();
  // This arrives while the index is still held, so "true" means that the job was started, not that
  // it has finished.
  ASSERT_EQ(*started, "true");

  // Opening the tab finds the job through "status" and follows it; nothing is detected meanwhile.
  ASSERT_TRUE(page().open(kTab, "settings"));
  const std::string phase = card("node", "[data-testid=\"progress-phase\"]");
  ASSERT_TRUE(page().wait_for(phase + "?.textContent.trim() === '正在获取版本信息…'")) << shown();
  EXPECT_EQ(text_of(card("node", "[data-testid=\"environment-status\"]")), "未检测到可用环境");
  EXPECT_EQ(text_of(card("python", "[data-testid=\"environment-progress\"]")), "");
  // "false" means a bar without a value, which the browser draws as indeterminate; "null" would
  // mean that there is no bar at all.
  EXPECT_EQ(*page().evaluate("return " + card("node", "progress") + "?.hasAttribute('value') ?? null;"), "false");

  release = true;
  ASSERT_TRUE(page().wait_for(phase + "?.textContent.trim() === '安装失败'"));
  EXPECT_EQ(text_of(card("node", "[data-testid=\"progress-message\"]")), std::string(local_environment::kNodeIndexInvalid));
  EXPECT_EQ(*page().evaluate("return " + card("node", "progress") + ";"), "null");
  // The job's end detects Node.js again.
  ASSERT_TRUE(detection_settled());

  // The index now lists a release; "重试" starts the remembered action from the page.
  const std::string archive = fake_node_archive();
  const std::string file = local_environment::node_archive_base(kVersion) + ".tar.gz";
  // The newer release comes first but has no LTS name, so taking simply the first entry would lead
  // to v23.1.0, for which no files are served.
  stand_in.set("/dist/index.json", R"([{"version":"v23.1.0","lts":false},{"version":")" + std::string(kVersion) +
                                       R"(","lts":"Jod"}])");
  // The checksum is computed from the very bytes the mirror serves, under the file name the
  // installer looks for; a mismatch would end the job at the verification.
  stand_in.set("/dist/" + std::string(kVersion) + "/SHASUMS256.txt", common::sha256_hex(archive) + "  " + file + "\n");
  mirror.set("/mirror/node/" + std::string(kVersion) + "/" + file, archive);
  // Has to be in place before the click, or early phases would be lost. It watches the whole body,
  // so it keeps working if the progress area is replaced, and stores a text only when it differs
  // from the last one. Changes delivered together are seen as one, so a short phase may be missing
  // from the list.
  ASSERT_TRUE(page().evaluate(
      "window.__qvxPhases = [];"
      "const record = () => {"
      "  const text = " + phase + "?.textContent?.trim();"
      "  if (text && window.__qvxPhases.at(-1) !== text) window.__qvxPhases.push(text);"
      "};"
      "new MutationObserver(record).observe(document.body, {subtree: true, childList: true, characterData: true});"
      "return null;"));
  ASSERT_TRUE(page().evaluate("document.querySelector('[data-kind=\"node\"] [data-action=\"retry\"]').click(); return null;"));
  // Half of the archive has arrived: the size, the total and the percentage, and the bar at it.
  const std::string size = card("node", "[data-testid=\"progress-size\"]");
  ASSERT_TRUE(page().wait_for(phase + "?.textContent.trim() === '正在下载…'", 60s)) << shown();
  const double total_mb = static_cast<double>(archive.size()) / 1024 / 1024;
  // Integer arithmetic rounds down: an archive of 263000 bytes gives 50, one of 263001 gives
  // 131500 * 100 / 263001 = 49.
  const std::size_t percent = archive.size() / 2 * 100 / archive.size();
  char expected_size[96];
  std::snprintf(expected_size, sizeof expected_size, "%.1f MB / %.1f MB · %zu%%",
                static_cast<double>(archive.size() / 2) / 1024 / 1024, total_mb, percent);
  // The second half is held until mirror.release is set, so this display stands still and can be
  // compared exactly.
  EXPECT_TRUE(page().wait_for(size + "?.textContent.trim() === " + js_string(expected_size)))
      << text_of(size) << " instead of " << expected_size;
  EXPECT_EQ(*page().evaluate("return " + card("node", "progress") + "?.value ?? null;"), std::to_string(percent));
  EXPECT_NE(text_of(card("node", ".qvx-env-url")).find("/mirror/node/"), std::string::npos);
  mirror.release = true;
  ASSERT_TRUE(page().wait_for(phase + "?.textContent.trim() === '安装完成'", 60s));
  auto phases = evaluate_json("return window.__qvxPhases;");
  const json::array order{"安装失败", "正在获取版本信息…", "正在下载…", "正在校验安装包…", "正在解压安装…", "安装完成"};
  // back() below needs at least one element, so an empty list has to stop the test here.
  ASSERT_FALSE(phases.as_array().empty());
  std::cout << "phases shown: " << json::serialize(phases) << '\n';
  EXPECT_EQ(phases.as_array().back(), json::value("安装完成")) << json::serialize(phases);
  // Whatever the polls caught lies in the order of the installation's phases.
  std::size_t at = 0;
  // `at` only moves forward, so skipped phases are fine and a step back is not. Failure, download,
  // done takes it to 0, 2 and 5; a download seen after the unpacking would run it to 6, past the
  // end, and fail.
  for (const auto& seen : phases.as_array()) {
    while (at < order.size() && order[at] != seen) ++at;
    EXPECT_LT(at, order.size()) << json::serialize(phases);
  }
  EXPECT_EQ(*page().evaluate("return " + card("node", "progress") + "?.value ?? null;"), "100");

  // The installed Node.js is the host's choice now, and the card shows it.
  ASSERT_TRUE(page().wait_for(card("node", "[data-testid=\"environment-status\"]") + "?.textContent.trim() === '22.24.0'"));
  const std::string installed = value_of(card("node", "[data-testid=\"environment-path\"]"));
  EXPECT_TRUE(installed.starts_with((runtime_directory() / "node").string())) << installed;
  bool fetched_archive = false;
  for (const auto& request : stand_in.requests()) fetched_archive |= request.target.ends_with(file);
  EXPECT_FALSE(fetched_archive) << "the archive comes from the configured source";

  // Back to the machine's own runtimes for whatever runs next.
  ASSERT_TRUE(page().evaluate("return await window.__QVX_INTERNALS__.invoke('local_environment', {action: 'auto', kind: 'node'});"));
  ASSERT_TRUE(paths::files::write_json(runtime_directory() / local_environment::kSettingsFileName,
                                       json::object())
                  .has_value());
  // The host's state outlasts this test, while the servers whose certificates the file holds end
  // with it.
  page().app().installer_ca_file.clear();
  ASSERT_TRUE(page().evaluate("localStorage.removeItem('app_setting'); return null;"));
}

}  // namespace
