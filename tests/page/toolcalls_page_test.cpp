// Agent turns with tool calls in the application's own web view against the development
// service (scenario "tool-approval"): the reply streams through the HTTP plug-in, its
// write_file and bash_exec calls wait for the approval panel, run in the chosen folder and are
// reported to the service, and the chat session's permissions live in the host's database, so
// that after a reload an allowed tool runs without asking.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "dev_service.hpp"
#include "page_fixture.hpp"
#include "storage_support.hpp"
#include "storage/sqlite.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using page_test::click;
using page_test::evaluate_json;
using page_test::fill;
using page_test::js_string;
using page_test::page;
using page_test::read_file;

std::optional<json::value> stored_session(const fs::path& home) {
  const auto file = page_test::find_database(home);
  if (!file) return std::nullopt;
  auto connection = storage::sqlite::Connection::open(*file, SQLITE_OPEN_READONLY);
  if (!connection) return std::nullopt;
  connection->set_busy_timeout(5000);
  auto statement = connection->prepare("SELECT data FROM sessions ORDER BY id");
  if (!statement) return std::nullopt;
  auto row = statement->step();
  if (!row || !*row) return std::nullopt;
  return json::parse(statement->column_text(0));
}

// The reports the service received, as the page fetches its request log.
json::array reports(const page_test::DevService& service) {
  const json::value log = evaluate_json("return await (await fetch(" + js_string(service.url() + "/__dev/requests") + ")).json();");
  json::array out;
  if (!log.is_array()) return out;
  for (const auto& entry : log.as_array()) {
    if (entry.at("route") == "mcp/calling/result") out.push_back(entry);
  }
  return out;
}

const std::string kLastReply = "[...document.querySelectorAll('[data-role=\"assistant\"]')].at(-1)?.textContent ?? ''";

// Sends `text` and waits until the reply with the report has finished.
void send_turn(const std::string& text, int replies) {
  ASSERT_TRUE(page().evaluate(fill("[data-testid=\"composer\"]", text)));
  ASSERT_TRUE(page().wait_for("document.querySelector('[data-action=\"send\"]')?.disabled === false"));
  ASSERT_TRUE(page().evaluate(click("[data-action=\"send\"]")));
  ASSERT_TRUE(page().wait_for("document.querySelectorAll('[data-role=\"assistant\"]').length === " + std::to_string(replies), 10s))
      << *page().evaluate(
             "return [document.querySelector('[data-testid=\"composer\"]')?.value, "
             "[...document.querySelectorAll('.qvx-toast, [role=alert], .qvx-modal')].map((e) => e.textContent)];");
}

void wait_finished() {
  ASSERT_TRUE(page().wait_for("document.querySelector('[data-action=\"send\"]') !== null && (" + kLastReply + ").includes('Finished.')", 60s))
      << *page().evaluate("return document.querySelector('[data-testid=\"messages\"]')?.textContent;");
}

TEST(ToolCallPage, ApprovedToolsRunInTheChosenFolderAndTheSessionPermissionSurvivesAReload) {
  page_test::DevService service("tool-approval");
  ASSERT_TRUE(service.running()) << "the development service did not start (node on PATH?)";
  const fs::path folder = page().home() / "agent-work";
  fs::create_directories(folder);

  ASSERT_TRUE(page().evaluate("localStorage.setItem('app_service_url', " + js_string(service.api_base()) + ");"));
  ASSERT_TRUE(page().open("#/", "chat"));
  ASSERT_TRUE(page().evaluate(click("[data-action=\"open-sign-in\"]")));
  ASSERT_TRUE(page().wait_for("document.querySelector('[data-testid=\"sign-in\"]') !== null"));
  ASSERT_TRUE(page().evaluate(fill("[data-testid=\"sign-in\"] input[name=\"email\"]", "tools@example.test") +
                              fill("[data-testid=\"sign-in\"] input[name=\"code\"]", "123456") + click("[data-action=\"sign-in\"]")));
  ASSERT_TRUE(page().wait_for("document.querySelector('[data-testid=\"signed-in-user\"]') !== null"));

  // A local agent chat working in `folder`.
  ASSERT_NO_FATAL_FAILURE(page_test::open_agent_folder_picker());
  ASSERT_NO_FATAL_FAILURE(page_test::choose_agent_folder(folder));

  // write_file asks; "允许这次" writes the file and the reply quotes the report.
  send_turn("write a greeting", 1);
  ASSERT_TRUE(page().wait_for("document.querySelector('[data-testid=\"tool-permission\"]') !== null", 30s))
      << *page().evaluate("return document.querySelector('[data-testid=\"messages\"]')?.textContent;");
  EXPECT_EQ(*page().evaluate("return document.querySelector('[data-testid=\"tool-name\"]').textContent;"), "\"Create File\"");
  EXPECT_FALSE(fs::exists(folder / "notes/hello.txt"));
  ASSERT_TRUE(page().evaluate(click("[data-decision=\"once\"]")));
  wait_finished();
  EXPECT_EQ(read_file(folder / "notes/hello.txt"), "Hello from the agent\n");
  auto posted = reports(service);
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(json::parse(std::string(posted[0].at("body").at("result").at("content").at(0).at("text").as_string())),
            json::parse(R"({"path":"notes/hello.txt","written":true})"));
  EXPECT_NE(*page().evaluate("return " + kLastReply + ";"), "");

  // bash_exec asks; "当前会话允许此功能" runs it and allows it for the session.
  send_turn("bash: record a run", 2);
  ASSERT_TRUE(page().wait_for("document.querySelector('[data-testid=\"tool-name\"]')?.textContent === 'Bash'", 30s));
  ASSERT_TRUE(page().evaluate(click("[data-decision=\"session\"]")));
  wait_finished();
  EXPECT_EQ(read_file(folder / "ran.txt"), "bash-ran\n");

  // The permissions are in the host's database.
  std::optional<json::value> session;
  for (int attempt = 0; attempt < 100; ++attempt) {
    session = stored_session(page().home());
    if (session && session->as_object().contains("agent_permissions") &&
        session->at("agent_permissions").at("calls").as_object().size() == 2) {
      break;
    }
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(session.has_value());
  ASSERT_TRUE(session->as_object().contains("agent_permissions")) << json::serialize(*session);
  const auto& permissions = session->at("agent_permissions");
  EXPECT_EQ(permissions.at("workspace"), json::value(fs::canonical(folder).string()));
  EXPECT_EQ(permissions.at("allowed_tools"), json::parse(R"(["[\"builtin-local-agent\",\"bash_exec\"]"])"));
  std::vector<std::string> decisions;
  for (const auto& [id, decision] : permissions.at("calls").as_object()) decisions.emplace_back(decision.as_string());
  std::sort(decisions.begin(), decisions.end());
  EXPECT_EQ(decisions, (std::vector<std::string>{"once", "session"}));

  // After a reload the next bash_exec of the session runs without asking.
  ASSERT_TRUE(page().open("#/", "chat"));
  ASSERT_TRUE(page().wait_for("document.querySelector('[data-environment=\"local\"][aria-pressed=\"true\"]') !== null && "
                              "document.querySelector('[data-testid=\"agent-workspace-bar\"] .qvx-dot.is-on') !== null"));
  ASSERT_TRUE(page().evaluate(
      "window.__asked = false;"
      "new MutationObserver(() => { if (document.querySelector('[data-testid=\"tool-permission\"]')) window.__asked = true; })"
      "  .observe(document.body, { subtree: true, childList: true });"));
  send_turn("bash once more", 3);
  wait_finished();
  EXPECT_EQ(*page().evaluate("return window.__asked;"), "false");
  posted = reports(service);
  ASSERT_EQ(posted.size(), 3u);
  EXPECT_NE(posted[2].at("body").at("result").at("content").at(0).at("text").as_string().find("bash-ran"), std::string::npos)
      << json::serialize(posted[2]);
}

}  // namespace
