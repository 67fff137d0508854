// The in-process page fixture: the real application (managed states, bridge on 127.0.0.1:17860,
// storage, IPC command table), the GTK shell and the embedded page in its WebKitGTK view, in a
// temporary HOME, with the native file dialogs as the only fake.
//
// A test binary links qvx_page_fixture, whose main() starts the application on the main thread
// and, once the page has mounted, runs the tests on a second thread; it ends the application
// when they are done. Tests share the one application: each leaves the page and the HOME as it
// found them where a later test could notice. The bridge's fixed port makes these binaries
// serial with every other user of 17860.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "common/result.hpp"
#include "app/app.hpp"
#include "../support/fake_file_chooser.hpp"

namespace page_test {

using namespace std::chrono_literals;

class PageHost {
 public:
  virtual ~PageHost() = default;

  // The temporary HOME; HOME and the XDG base variables point into it for the whole process.
  virtual const std::filesystem::path& home() const = 0;
  // <XDG_CONFIG_HOME>/ai.quorvane.desktop
  virtual std::filesystem::path config_directory() const = 0;
  virtual app::App& app() = 0;
  // Every file dialog of the application: a test answers each one it causes.
  virtual test_support::FakeFileChooser& file_dialogs() = 0;

  // Runs `body` as the body of an async function in the main window's page (the main world,
  // where the page's globals live) and answers the JSON text of what it returns ("null" for
  // nothing), or the text of what it threw. Gives up after `limit`. Any thread but the main
  // thread.
  virtual common::Result<std::string> evaluate(std::string_view body, std::chrono::milliseconds limit = 30s) = 0;
  // Evaluates the expression `condition` every 100 ms until it is true; false after `limit`.
  virtual bool wait_for(std::string_view condition, std::chrono::milliseconds limit = 30s) = 0;
  // Shows `route` (a hash route such as "#/settings") in a fresh load of the page and waits
  // until the page has mounted that view.
  virtual bool open(std::string_view route, std::string_view view) = 0;
  // How often the web view's web process has ended without being asked to (crashed, or
  // ended for its memory). After such an end the view shows nothing and answers every script
  // with an error until the next load; evaluate() then names the end in its error.
  virtual int web_process_ends() const = 0;
};

// The running application's page. Valid while the tests run.
PageHost& page();

// `text` as a JavaScript string literal.
std::string js_string(std::string_view text);

// page().evaluate(body, limit) parsed as JSON; a test failure and null when the page threw or
// gave up.
boost::json::value evaluate_json(std::string_view body, std::chrono::milliseconds limit = 30s);

// Script that clicks the first element matching `selector`.
std::string click(std::string_view selector);

// Script that sets the value of the first element matching `selector` to `value` and lets the
// page see it as the user's input.
std::string fill(std::string_view selector, std::string_view value);

// Sets the boolean property `name` of the web view's WebKitSettings (such as
// "enable-mock-capture-devices": WebKit's generated camera and microphones, which need no
// hardware); a page loaded afterwards sees it. Any thread but the main thread. False when the
// application has no web view.
bool set_web_setting(const std::string& name, bool on);

// Gives the main window a content area of `width` × `height` and waits until the page has
// that width and height (the page lies under the window's menu bar). Any thread but the main
// thread; false when the page did not take the size.
bool resize_window(int width, int height);

// Saves what the screen shows of the main window (the page and the host's note over it) as the
// PNG file `png`, creating its folder. Any thread but the main thread.
bool keep_window_picture(const std::filesystem::path& png);

// The whole content of `file`; empty when it cannot be read.
std::string read_file(const std::filesystem::path& file);

// Script expression: the text of the first element matching `selector` (undefined when none).
std::string text_of(std::string_view selector);

// On the open chat page: switches to a local agent chat, waits until the page is connected to
// the bridge and opens the folder picker. Fatal failures end the step: call it inside
// ASSERT_NO_FATAL_FAILURE.
void open_agent_folder_picker();

// In the open folder picker: goes to `folder` (an existing folder), chooses it and waits until
// the chat shows it as its directory. The same way as above.
void choose_agent_folder(const std::filesystem::path& folder);

}  // namespace page_test
