// The MCP editor in the application's own web view: a local server's tools are discovered
// through the IPC command mcp_discover_tools (not the bridge), a launch command that does not
// exist shows the host's text without its prefix, and a missing Python tool shows the
// "需要配置本地环境" panel whose button opens the local environment tab.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "page_fixture.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using page_test::click;
using page_test::evaluate_json;
using page_test::fill;
using page_test::js_string;
using page_test::page;

const fs::path kEverything =
    fs::path(QVX_SOURCE_DIR) / "tests/fixtures/mcp/node_modules/@modelcontextprotocol/server-everything/dist/index.js";

// Every regular file named `name` in the PATH directories and the host's extra ones.
std::vector<fs::path> on_search_path(std::string_view name) {
  std::vector<fs::path> found;
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  // These two come after PATH, so front() of the result is a PATH hit whenever there is one. A
  // directory named twice yields its file twice.
  path += ":/opt/homebrew/bin:/usr/local/bin";
  std::size_t start = 0;
  // The bound is inclusive, and a missing colon counts as the end of the string. "/a:/b" has 5
  // characters: the pieces are 0 to 2 and 3 to 5, then start becomes 6 and the loop ends.
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find(':', start), path.size());
    const fs::path file = fs::path(path.substr(start, end - start)) / name;
    std::error_code ec;
    // An empty piece, as "::" gives, is skipped, since joining it with the name would look in the
    // current directory. With the error code, a directory that cannot be read counts as no match
    // and does not throw.
    if (end > start && fs::is_regular_file(file, ec)) found.push_back(file);
    start = end + 1;
  }
  return found;
}

// Answers the text itself, trimmed, unlike page_test::text_of, which answers a script. A missing
// element and an element without text both give an empty string.
std::string text_of(std::string_view selector) {
  auto value = evaluate_json("return document.querySelector(" + js_string(selector) + ")?.textContent?.trim() ?? null;");
  return value.is_string() ? std::string(value.as_string()) : std::string();
}

class McpPage : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(page().evaluate("localStorage.setItem('app_setting', JSON.stringify({data: {style: {language: 'zh-CN'}}})); return null;"));
    // The load comes before the recorders because it gives the page a new window, which would drop
    // them. Calls made while the view mounts are therefore not recorded. The marks "spied" and
    // "__mcpSpy" keep a second run in the same window from wrapping a call twice.
    ASSERT_TRUE(page().open("#/mcp/editor", "mcp-editor"));
    // Records the page's IPC commands and the bridge methods it sends, passing every call on.
    ASSERT_TRUE(page().evaluate(R"(
      window.__mcpTest = { commands: [], methods: [] };
      const internals = window.__QVX_INTERNALS__;
      if (!internals.spied) {
        Object.defineProperty(window, '__QVX_INTERNALS__', {
          value: Object.freeze({
            ...internals,
            spied: true,
            invoke: (command, args, options) => {
              window.__mcpTest?.commands.push([command, args]);
              return internals.invoke(command, args, options);
            },
          }),
          configurable: true,
        });
      }
      const send = WebSocket.prototype.send;
      if (!WebSocket.prototype.__mcpSpy) {
        WebSocket.prototype.send = function (data) {
          try { window.__mcpTest?.methods.push(JSON.parse(data).method); } catch {}
          return send.call(this, data);
        };
        WebSocket.prototype.__mcpSpy = true;
      }
    )"));
  }

  // Returns as soon as the button is clicked. The outcome arrives later, so each case waits for
  // its own element afterwards.
  void enter(std::string_view command) {
    ASSERT_TRUE(page().evaluate(fill("[data-testid=\"mcp-input\"]", command)));
    ASSERT_TRUE(page().evaluate(click("[data-action=\"next\"]")));
  }
};

TEST_F(McpPage, ALocalServerIsDiscoveredThroughTheIpcCommand) {
  ASSERT_TRUE(fs::exists(kEverything)) << kEverything << " is missing: run scripts/install-deps.sh";
  const auto node = on_search_path("node");
  ASSERT_FALSE(node.empty()) << "Node.js is needed on PATH";
  enter(node.front().string() + " " + kEverything.string());
  // The tool "echo" in the list shows that the server was started and answered. On a timeout the
  // editor's whole text is printed, which includes an error shown there.
  ASSERT_TRUE(page().wait_for("document.querySelector('[data-testid=\"mcp-tools\"] [data-tool=\"echo\"]') !== null", 60s))
      << text_of("[data-testid=\"mcp-editor\"]");

  // Each record is a pair of command and arguments, and only the arguments of the discovery calls
  // are kept.
  const json::value calls = evaluate_json(
      "return window.__mcpTest.commands.filter(([command]) => command === 'mcp_discover_tools').map(([, args]) => args);");
  ASSERT_TRUE(calls.is_array());
  // Exactly one call: a discovery that is repeated fails the case as well as one that never
  // happens.
  ASSERT_EQ(calls.as_array().size(), 1u);
  const json::value& config = calls.as_array()[0].at("config");
  EXPECT_EQ(config.at("command").as_string(), node.front().string());
  EXPECT_EQ(config.at("args").as_array().at(0).as_string(), kEverything.string());
  // The test does not type this variable. The record is taken where the page calls invoke, so the
  // page's own code has added it.
  EXPECT_EQ(config.at("env").at("QVX_MCP_DISCOVERY").as_string(), "1");
  const json::value methods = evaluate_json("return window.__mcpTest.methods.filter((method) => method === 'mcp_discover_tools');");
  EXPECT_TRUE(methods.is_array() && methods.as_array().empty()) << "the web view does not discover over the bridge";
}

TEST_F(McpPage, AMissingLaunchCommandShowsTheHostsTextWithoutItsPrefix) {
  enter("qvx-no-such-mcp-command --stdio");
  ASSERT_TRUE(page().wait_for("document.querySelector('[data-testid=\"mcp-error\"]') !== null", 30s))
      << text_of("[data-testid=\"mcp-editor\"]");
  // The comparison is of the whole text, so a prefix left in front of it fails the case.
  EXPECT_EQ(text_of("[data-testid=\"mcp-error\"]"), "未找到启动命令 qvx-no-such-mcp-command，请安装对应工具并检查路径");
  EXPECT_EQ(text_of("[data-testid=\"mcp-environment-panel\"]"), "");
}

TEST_F(McpPage, AMissingPythonToolOpensTheLocalEnvironmentTab) {
  // An installed uvx would be found and the panel would not appear, so the case fails here at once
  // and does not wait 30 seconds for it.
  ASSERT_TRUE(on_search_path("uvx").empty()) << "this case needs a machine without uvx on the command search path";
  enter("uvx example-mcp-server");
  ASSERT_TRUE(page().wait_for("document.querySelector('[data-testid=\"mcp-environment-panel\"]') !== null", 30s))
      << text_of("[data-testid=\"mcp-editor\"]");
  const std::string panel = text_of("[data-testid=\"mcp-environment-panel\"]");
  EXPECT_NE(panel.find("需要配置本地环境"), std::string::npos) << panel;
  EXPECT_NE(panel.find("未检测到 uv/uvx，请在本地环境中安装 Python 常用依赖"), std::string::npos) << panel;
  EXPECT_EQ(panel.find("[MCP_PYTHON_MISSING]"), std::string::npos) << panel;
  ASSERT_TRUE(page().evaluate(click("[data-action=\"open-environment\"]")));
  // Both are polled together, because the address can change before the tab's view is in the
  // document.
  EXPECT_TRUE(page().wait_for(
      "location.hash === '#/settings?tab=local-environment' && document.querySelector('[data-testid=\"local-environment\"]') !== null",
      30s))
      << evaluate_json("return location.hash;");
}

}  // namespace
