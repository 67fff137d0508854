// The agent's working directory and local tools in the application's own web view: the chat's
// folder picker (a dialog of the page under the app scheme's script policy) lists, creates and
// chooses a folder through the bridge, the host records it for the chat session, and the
// page's tool host runs a command in it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "page_fixture.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using page_test::click;
using page_test::js_string;
using page_test::page;
using page_test::read_file;
using page_test::text_of;

// The steps depend on each other: the picker opens `base`, creates "work" inside it and enters it,
// and choosing it closes the dialog. Each click is followed by a wait for its visible effect,
// because the page does its work asynchronously.
TEST(AgentDirectory, AFolderCreatedAndChosenInThePickerIsTheChatsDirectoryAndTheToolsRunInIt) {
  const fs::path base = page().home() / "agent-folders";
  fs::create_directories(base);
  ASSERT_TRUE(page().open("#/", "chat"));
  ASSERT_NO_FATAL_FAILURE(page_test::open_agent_folder_picker());
  ASSERT_TRUE(page().wait_for("document.querySelector('[data-testid=\"agent-directory-picker\"] [data-shortcut=\"home\"]') !== null"))
      << "the picker did not list the home folder";

  const std::string path_field = "document.querySelector('[data-testid=\"picker-path\"]')";
  // Setting value from a script fires no event, so the input event is dispatched by hand for the
  // page to notice the path before the button is clicked.
  ASSERT_TRUE(page().evaluate(path_field + ".value = " + js_string(base.string()) + ";" + path_field +
                              ".dispatchEvent(new Event('input'));" + click("[data-action=\"open-path\"]")));
  ASSERT_TRUE(page().wait_for(std::string(text_of("[data-testid=\"picker-current\"]")) + " === " + js_string(base.string())));
  ASSERT_TRUE(page().evaluate(click("[data-action=\"new-folder\"]")));
  ASSERT_TRUE(page().wait_for("document.querySelector('[data-testid=\"folder-name\"]') !== null"));
  const std::string name_field = "document.querySelector('[data-testid=\"folder-name\"]')";
  ASSERT_TRUE(page().evaluate(name_field + ".value = 'work';" + name_field + ".dispatchEvent(new Event('input'));"));
  // The button is enabled only after the page has handled the new name; a click on a disabled
  // button would do nothing.
  ASSERT_TRUE(page().wait_for("!document.querySelector('[data-action=\"create\"]').disabled"));
  ASSERT_TRUE(page().evaluate(click("[data-action=\"create\"]")));
  const fs::path folder = base / "work";
  // Creating a folder also enters it. If that does not happen, the dialog's text is added to the
  // failure message.
  ASSERT_TRUE(page().wait_for(std::string(text_of("[data-testid=\"picker-current\"]")) + " === " + js_string(folder.string())))
      << *page().evaluate("return document.querySelector('.qvx-modal')?.textContent;");
  EXPECT_TRUE(fs::is_directory(folder));
  ASSERT_TRUE(page().evaluate(click(".qvx-modal [data-action=\"choose\"]")));
  ASSERT_TRUE(page().wait_for("document.querySelector('[data-testid=\"agent-directory-picker\"]') === null"));
  // The button's text is read with "?.", so the condition is simply not met yet while the button
  // is absent.
  ASSERT_TRUE(page().wait_for(std::string(text_of("[data-action=\"choose-directory\"]")) + "?.includes('work')"));
  // The file is read without a further wait, so the choice must be on disk by the time the button
  // shows it.
  EXPECT_NE(read_file(page().config_directory() / "agent-workspaces.json").find(folder.string()), std::string::npos);

  // Loads the page's own runtime module and opens tools for the current chat session, closing them
  // even if the call throws. The backslashes are unescaped twice, by C++ and by JavaScript, so the
  // shell sees printf "%s\n". The final "exit 4" gives a status that cannot be mistaken for
  // success.
  auto answer = page().evaluate(
      "const runtime = await import(new URL('./assets/runtime.js', location.href).href);"
      "const session = document.querySelector('[data-session]').dataset.session;"
      "const tools = await runtime.AgentToolHost.open(session);"
      "try {"
      "  const result = await tools.execute('bash_exec', { code: ['printf \"%s\\\\n\" \"$PWD\"', 'exit 4'] });"
      "  return { isError: result.isError, value: JSON.parse(result.content[0].text) };"
      "} finally { await tools.close(); }",
      60s);
  ASSERT_TRUE(answer) << answer.error();
  const auto result = json::parse(*answer);
  // A non-zero exit status marks the result as an error, yet the exit code and the output are
  // still delivered.
  EXPECT_EQ(result.at("isError"), json::value(true));
  EXPECT_EQ(result.at("value").at("exitCode"), json::value(4));
  // The path is compared in canonical form, with symbolic links resolved. The line ends in "\r\n"
  // although printf wrote only "\n", as is usual for output that passes through a terminal.
  EXPECT_EQ(result.at("value").at("output"), json::value(fs::canonical(folder).string() + "\r\n"));
}

}  // namespace
