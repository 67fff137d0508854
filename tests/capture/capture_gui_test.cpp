// Capture against a real X server (Xvfb, 1280x1024, depth 24): the display list and its
// description, RandR monitors added and removed with xrandr, frames of the screen and of
// windows decoded back, a window that goes away between listing and capture, the desktop's
// scale, and the shell's wiring: "getDisplays", `capture_frame` and a booted agent session.
//
// The tests keep a connection of their own open for the whole process: Xvfb resets (and
// forgets the monitors xrandr sets, and refuses clients for a moment) when its last client
// leaves.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "../support/temp_dir.hpp"
#include "app/app.hpp"
#include "app/commands.hpp"
#include "capture/capture.hpp"
#include "capture/x11.hpp"
#include "common/json.hpp"
#include "common/runtime.hpp"
#include "jpeg_reader.hpp"
#include "node_runtime/dispatch.hpp"
#include "project_paths/project_paths.hpp"

// POSIX leaves this declaration to the program. Both posix_spawnp calls below pass environ, so a
// child inherits the variables as they stand at that moment, including the DISPLAY that xrandr
// connects to.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using capture_test::Decoded;

// The colours are written as 0xRRGGBB and serve twice: as a window's background pixel and as the
// value near() expects. That works because the 24-bit visual keeps red in the top byte, then
// green, then blue.
constexpr std::uint32_t kRed = 0xD02010;
constexpr std::uint32_t kBlue = 0x1030E0;

// Runs a program (its output dropped) and answers whether it exited with status 0.
bool run(std::vector<std::string> args) {
  // argv points into the strings of args, which was taken by value, so the pointers are writable
  // and stay valid until the spawn returns. The list must end with a null pointer.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int started = ::posix_spawnp(&pid, argv[0], &quiet, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&quiet);
  // posix_spawnp returns an error number instead of setting errno. No child exists in that case,
  // so there is nothing to wait for.
  if (started != 0) return false;
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A program killed by a signal counts as failed too, since WIFEXITED is false for it.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string show(const common::Result<boost::json::value>& r) {
  return r ? common::json::write(*r) : "error: " + r.error();
}

// Compares three consecutive bytes, red first, with a 0xRRGGBB colour, each channel on its own.
// The tolerance absorbs JPEG loss: kRed splits into 208, 32 and 16, so a red byte from 200 to 216
// passes.
bool near(const std::uint8_t* rgb, std::uint32_t colour, int tolerance = 8) {
  const int want[3] = {static_cast<int>(colour >> 16), static_cast<int>((colour >> 8) & 0xFF),
                       static_cast<int>(colour & 0xFF)};
  for (int c = 0; c < 3; ++c) {
    if (std::abs(rgb[c] - want[c]) > tolerance) return false;
  }
  return true;
}

// The test process's own connection, open until the process ends.
xcb_connection_t* server() {
  // The static connects on the first call and reads DISPLAY only then, so a test that changes
  // DISPLAY later still has this connection to the first server. xcb_connect reports failure
  // through xcb_connection_has_error, not through a null pointer, hence the check in SetUp.
  static xcb_connection_t* const c = xcb_connect(nullptr, nullptr);
  return c;
}

// Shared ground for the tests that talk to the server. Monitors added through add_monitor are
// removed in TearDown, but windows are not tracked: a test destroys its own, because the
// connection that owns them outlives the test.
class Capture : public testing::Test {
 protected:
  void SetUp() override {
    c_ = server();
    // A fatal failure here makes gtest skip the test body, so no test runs with screen_ still
    // null.
    ASSERT_EQ(xcb_connection_has_error(c_), 0) << "needs an X server ($DISPLAY)";
    screen_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
  }
  void TearDown() override {
    // The result is ignored on purpose of cleanup: a test may already have deleted one of these
    // monitors itself, as with "qvx-left".
    for (const auto& name : monitors_) run({"xrandr", "--delmonitor", name});
  }

  // Waits until the server has handled everything sent on the test's connection.
  void sync() { std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }

  std::uint32_t atom(const std::string& name) {
    // The 0 means that the atom is created if it does not exist yet, so asking for an unknown name
    // still gives a number. A failed request gives 0. The reply is allocated by xcb and must be
    // freed here.
    auto* reply = xcb_intern_atom_reply(
        c_, xcb_intern_atom(c_, 0, static_cast<std::uint16_t>(name.size()), name.c_str()), nullptr);
    const std::uint32_t out = reply != nullptr ? reply->atom : 0;
    std::free(reply);
    return out;
  }

  // A window filled with `colour`, mapped without a window manager at its place.
  xcb_window_t window(std::int16_t x, std::int16_t y, std::uint16_t w, std::uint16_t h,
                      std::uint32_t colour, bool mapped = true) {
    const xcb_window_t id = xcb_generate_id(c_);
    // The values must follow the order of the mask bits, lowest first: the background pixel, then
    // override-redirect.
    const std::uint32_t values[] = {colour, 1};
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, id, screen_->root, x, y, w, h, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    if (mapped) xcb_map_window(c_, id);
    // xcb only queues requests. Without this round trip, the capture code, which uses another
    // connection, could look before the window exists.
    sync();
    return id;
  }

  void destroy(xcb_window_t id) {
    xcb_destroy_window(c_, id);
    sync();
  }

  bool add_monitor(const std::string& name, const std::string& geometry) {
    // The name is recorded before xrandr runs, so TearDown tries to remove the monitor even when
    // the command reports a failure.
    monitors_.push_back(name);
    // The geometry reads width/mm x height/mm + x + y: "640/170x1024/270+640+0" is 640 by 1024
    // pixels, 170 by 270 mm, starting at column 640. The final "none" ties the monitor to no
    // output.
    return run({"xrandr", "--setmonitor", name, geometry, "none"});
  }

  static Decoded frame(const std::string& source, std::uint32_t width) {
    const auto jpeg = capture::capture_frame(source, width);
    // The streamed error() is evaluated only when the check fails, so it is not called on a
    // successful result. After a failure the caller gets a default Decoded, which is why tests
    // check the width before they read pixels.
    EXPECT_TRUE(jpeg) << source << ": " << jpeg.error();
    if (!jpeg) return {};
    auto decoded = capture_test::decode(*jpeg);
    EXPECT_TRUE(decoded);
    return decoded ? *decoded : Decoded{};
  }

  std::string screen_source(const std::string& monitor) {
    // A screen's id is the atom of its monitor's name, so a test can work out the id that
    // sources() must list. The number depends on the server, so expected texts are built around
    // it.
    return "screen:" + std::to_string(atom(monitor));
  }

  xcb_connection_t* c_ = nullptr;
  xcb_screen_t* screen_ = nullptr;
  std::vector<std::string> monitors_;
};

TEST_F(Capture, TheScreenIsListedAndDescribed) {
  const std::string id = screen_source("screen");
  EXPECT_EQ(show(capture::sources()),
            R"([{"id":")" + id + R"(","kind":"screen","name":"screen"}])");
  EXPECT_EQ(
      common::json::write(capture::display_environment()),
      R"([{"bounds":{"height":1024,"width":1280,"x":0,"y":0},"id":")" + id +
          R"(","kind":"screen","name":"screen","primary":false,"rotation":0.0,"scaleFactor":1.0,"unit":"logical"}])");
}

TEST_F(Capture, MonitorsAddedAndRemoved) {
  ASSERT_TRUE(add_monitor("qvx-left", "640/170x1024/270+0+0"));
  ASSERT_TRUE(add_monitor("qvx-right", "640/170x1024/270+640+0"));
  const std::string left = screen_source("qvx-left"), right = screen_source("qvx-right");
  // The added monitors are expected first, in the order they were added, and "screen" last. Index
  // 1 below is therefore the right half.
  EXPECT_EQ(show(capture::sources()),
            R"([{"id":")" + left + R"(","kind":"screen","name":"qvx-left"},{"id":")" + right +
                R"(","kind":"screen","name":"qvx-right"},{"id":")" + screen_source("screen") +
                R"(","kind":"screen","name":"screen"}])");
  const auto described = capture::display_environment();
  ASSERT_TRUE(described.is_array());
  ASSERT_EQ(described.as_array().size(), 3u);
  EXPECT_EQ(common::json::write(described.as_array()[1].at("bounds")),
            R"({"height":1024,"width":640,"x":640,"y":0})");

  // In the right monitor's own coordinates this window starts at column 700 - 640 = 60 and covers
  // columns 60 to 259 and rows 100 to 199. Point (160, 150) is inside it and (20, 20) is bare
  // root.
  const xcb_window_t red = window(700, 100, 200, 100, kRed);
  const Decoded shot = frame(right, 2048);
  EXPECT_EQ(shot.width, 640u);
  EXPECT_EQ(shot.height, 1024u);
  if (shot.width == 640u) {
    EXPECT_TRUE(near(shot.at(160, 150), kRed));  // the window, seen from the right monitor
    EXPECT_TRUE(near(shot.at(20, 20), 0));
  }
  destroy(red);

  ASSERT_TRUE(run({"xrandr", "--delmonitor", "qvx-left"}));
  // The atom outlives the monitor, so the id is still well formed but matches no current monitor.
  // The expected text says that the screen is disconnected.
  EXPECT_EQ(capture::capture_frame(left, 640),
            common::Result<std::string>(common::fail("屏幕已断开")));
  const auto listed = capture::sources();
  ASSERT_TRUE(listed);
  EXPECT_EQ(common::json::write(*listed).find("qvx-left"), std::string::npos);
  EXPECT_EQ(frame(right, 320).width, 320u);
}

TEST_F(Capture, ScreenAndWindowFrames) {
  const xcb_window_t red = window(100, 50, 200, 100, kRed);
  const xcb_window_t blue = window(400, 300, 640, 480, kBlue);
  const xcb_window_t edge = window(1200, 1000, 200, 100, kRed);

  const Decoded screen = frame(screen_source("screen"), 1280);
  ASSERT_EQ(screen.width, 1280u);
  ASSERT_EQ(screen.height, 1024u);
  EXPECT_TRUE(near(screen.at(200, 100), kRed));
  EXPECT_TRUE(near(screen.at(700, 500), kBlue));
  EXPECT_TRUE(near(screen.at(10, 10), 0));  // not blank: the root stays black

  // Scaled to the smallest width; a window with a plus sign before its number.
  const Decoded small = frame("window:+" + std::to_string(blue), 0);
  // A requested width of 0 is raised to the minimum of 320, so 640 by 480 becomes 320 by 240.
  EXPECT_EQ(small.width, 320u);
  EXPECT_EQ(small.height, 240u);
  if (small.width == 320u) {
    EXPECT_TRUE(near(small.at(160, 120), kBlue));
  }
  const Decoded whole = frame("window:" + std::to_string(red), 2048);
  // Frames are never enlarged, so a window of 200 by 100 keeps its size although 2048 was asked
  // for.
  EXPECT_EQ(whole.width, 200u);
  EXPECT_EQ(whole.height, 100u);
  // Only the part on the screen.
  const Decoded part = frame("window:" + std::to_string(edge), 2048);
  // The window starts at (1200, 1000) on a screen of 1280 by 1024, which leaves 1280 - 1200 = 80
  // columns and 1024 - 1000 = 24 rows.
  EXPECT_EQ(part.width, 80u);
  EXPECT_EQ(part.height, 24u);
  for (const auto id : {red, blue, edge}) destroy(id);
}

TEST_F(Capture, AWindowThatGoesAwayIsClosedAndNothingElseEnds) {
  const xcb_window_t doomed = window(50, 50, 100, 100, kBlue);
  // This connection is separate from the test's own, so the window can be destroyed behind its
  // back.
  auto connection = capture::x11::Connection::open();
  ASSERT_TRUE(connection) << connection.error();
  const auto listed = connection->windows();
  ASSERT_TRUE(listed);
  EXPECT_NE(std::find(listed->begin(), listed->end(), doomed), listed->end());
  // Gone between the listing and the capture: the server's error is a text, not an exit.
  destroy(doomed);
  const auto gone = connection->grab_window(doomed);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "窗口已关闭");
  // The same connection must stay usable after the server's error: it still lists monitors and
  // grabs the full screen.
  const auto screen = connection->monitors();
  ASSERT_TRUE(screen);
  ASSERT_FALSE(screen->empty());
  const auto after = connection->grab(screen->front());
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ(after->width, 1280u);

  EXPECT_EQ(capture::capture_frame("window:" + std::to_string(doomed), 640),
            common::Result<std::string>(common::fail("窗口已关闭")));
  // A number that parses but names no window gets the same answer as a window that was closed.
  EXPECT_EQ(capture::capture_frame("window:1", 640),
            common::Result<std::string>(common::fail("窗口已关闭")));
  // An unmapped window still exists, so it gets a text of its own, saying that the window is not
  // shown on the screen.
  const xcb_window_t hidden = window(10, 10, 50, 50, kRed, false);
  EXPECT_EQ(capture::capture_frame("window:" + std::to_string(hidden), 640),
            common::Result<std::string>(common::fail("窗口没有显示在屏幕上")));
  destroy(hidden);
  EXPECT_EQ(frame(screen_source("screen"), 640).width, 640u);
}

// A second X server of this test with 16 bits per pixel (5-6-5): frames go through the general
// pixel conversion.
class OtherServer {
 public:
  // With -displayfd, Xvfb picks a free display number and writes it with a newline once it is
  // ready, so reading that line also waits for the start. On failure display_ stays empty, which
  // is what the test checks.
  OtherServer() {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Both pipe ends are close-on-exec, so the server keeps only this copy on descriptor 3, the
    // number given to -displayfd.
    posix_spawn_file_actions_adddup2(&actions, ready[1], 3);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> args = {"Xvfb", "-displayfd", "3",         "-screen",
                                     "0",    "320x200x16", "-nolisten", "tcp"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The pid is not reliable after a failed spawn. Setting it to 0 marks that there is no child,
    // and both the read loop and the destructor test for that.
    if (::posix_spawnp(&pid_, "Xvfb", &actions, nullptr, argv.data(), environ) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&actions);
    ::close(ready[1]);
    // The parent's write end is closed by now, so if the server exits early, read returns 0 and
    // the loop ends instead of blocking. An answer of "7" gives the display ":7".
    std::string number;
    char c = 0;
    while (pid_ != 0 && ::read(ready[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(ready[0]);
    if (!number.empty()) display_ = ":" + number;
  }
  ~OtherServer() {
    if (pid_ == 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = 0;
  std::string display_;
};

TEST_F(Capture, AServerIn16Bits) {
  OtherServer other;
  ASSERT_FALSE(other.display().empty()) << "Xvfb did not start";
  // Copied into a string because setenv may invalidate the pointer that getenv returned.
  const std::string ours = std::getenv("DISPLAY");
  xcb_connection_t* c = xcb_connect(other.display().c_str(), nullptr);
  ASSERT_EQ(xcb_connection_has_error(c), 0);
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  ASSERT_EQ(screen->root_depth, 16);
  const xcb_window_t id = xcb_generate_id(c);
  const std::uint32_t values[] = {0xF800 /* red in 5-6-5 */, 1};
  xcb_create_window(c, XCB_COPY_FROM_PARENT, id, screen->root, 20, 20, 100, 50, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                    XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
  xcb_map_window(c, id);
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));

  ::setenv("DISPLAY", other.display().c_str(), 1);
  const auto listed = capture::sources();
  ASSERT_TRUE(listed) << listed.error();
  const std::string source(listed->as_array().at(0).at("id").as_string());
  const Decoded screen_shot = frame(source, 2048);
  const Decoded window_shot = frame("window:" + std::to_string(id), 2048);
  ::setenv("DISPLAY", ours.c_str(), 1);
  // Closing the connection destroys its window, so this has to wait until both frames are taken.
  xcb_disconnect(c);

  ASSERT_EQ(screen_shot.width, 320u);
  ASSERT_EQ(screen_shot.height, 200u);
  // The window covers (20, 20) to (119, 69), so (70, 45) is its middle. All five red bits of
  // 0xF800 are set, which must come out as full red.
  EXPECT_TRUE(near(screen_shot.at(70, 45), 0xFF0000));
  EXPECT_TRUE(near(screen_shot.at(200, 150), 0));
  ASSERT_EQ(window_shot.width, 100u);
  EXPECT_TRUE(near(window_shot.at(50, 25), 0xFF0000));
}

// XSETTINGS data holding the integer "Gdk/WindowScalingFactor" (little-endian).
std::string scaling_settings(std::int32_t factor) {
  const std::string name = "Gdk/WindowScalingFactor";  // 23 bytes, padded to 24
  // The header is 12 bytes: byte order 0 for little-endian with three bytes of padding, serial 1,
  // and a count of one setting. The explicit length is needed because the text contains zero
  // bytes.
  std::string data(
      "\0\0\0\0"
      "\x01\0\0\0"
      "\x01\0\0\0",
      12);
  // Type 0 (integer) and a padding byte, the name's length as two bytes (23, 0), then the name and
  // one byte of padding.
  data +=
      std::string("\0\0", 2) + std::string(1, static_cast<char>(name.size())) + '\0' + name + '\0';
  // The serial of the setting's last change, followed by the value, lowest byte first: a factor of
  // 2 becomes 2, 0, 0, 0. The whole data is 48 bytes.
  data += std::string(4, '\0');
  for (int k = 0; k < 4; ++k) data += static_cast<char>((factor >> (8 * k)) & 0xFF);
  return data;
}

TEST_F(Capture, LogicalBoundsFollowTheDesktopScale) {
  // A settings manager of our own: owner of _XSETTINGS_S0 with the settings property.
  const xcb_window_t manager = window(0, 0, 1, 1, 0, false);
  const std::string settings = scaling_settings(2);
  const std::uint32_t property = atom("_XSETTINGS_SETTINGS");
  xcb_change_property(c_, XCB_PROP_MODE_REPLACE, manager, property, property, 8,
                      static_cast<std::uint32_t>(settings.size()), settings.data());
  // Ownership is taken after the property is written, so a reader that finds the owner also finds
  // its settings.
  xcb_set_selection_owner(c_, manager, atom("_XSETTINGS_S0"), XCB_CURRENT_TIME);
  sync();
  const std::string id = screen_source("screen");
  EXPECT_EQ(
      common::json::write(capture::display_environment()),
      R"([{"bounds":{"height":512,"width":640,"x":0,"y":0},"id":")" + id +
          R"(","kind":"screen","name":"screen","primary":false,"rotation":0.0,"scaleFactor":2.0,"unit":"logical"}])");
  // GDK_SCALE wins, as it does for GTK.
  ::setenv("GDK_SCALE", "3", 1);
  const auto scaled = capture::display_environment();
  ::unsetenv("GDK_SCALE");
  // Sizes are rounded to the nearest whole number: 1024 / 3 = 341.33 gives 341 and 1280 / 3 =
  // 426.67 gives 427.
  EXPECT_EQ(common::json::write(scaled.as_array().at(0).at("bounds")),
            R"({"height":341,"width":427,"x":0,"y":0})");
  EXPECT_EQ(common::json::write(scaled.as_array().at(0).at("scaleFactor")), "3.0");
  destroy(manager);
  // Destroying the owner's window releases the selection, and the next call must already see scale
  // 1.0, so the scale may not be cached between calls.
  EXPECT_EQ(common::json::write(capture::display_environment().as_array().at(0).at("scaleFactor")),
            "1.0");
}

// The shell's side: "getDisplays", the `capture_frame` command's raw answer, and the displays
// of a booted agent session's environment, all through the application's own wiring.
class Wiring : public Capture {
 protected:
  void SetUp() override {
    Capture::SetUp();
    for (const auto& [variable, folder] : {std::pair{"HOME", "home"},
                                           {"XDG_DATA_HOME", "data"},
                                           {"XDG_CONFIG_HOME", "config"},
                                           {"XDG_CACHE_HOME", "cache"}}) {
      fs::create_directories(home_ / folder);
      ::setenv(variable, (home_ / folder).c_str(), 1);
    }
    // Runs after the variables are set, so anything the states look up through them lands in the
    // temporary folder.
    app::register_states(app_);
  }

  // Declared before app_ because members are destroyed in reverse order: the application goes
  // first, while its folder object still exists.
  test_support::TempDir home_;
  app::App app_;
};

TEST_F(Wiring, GetDisplaysCaptureFrameAndTheAgentSession) {
  auto displays = boost::asio::co_spawn(common::runtime::global().executor(),
                                        app::desktop_call(app_, "main", "getDisplays", {}),
                                        boost::asio::use_future)
                      .get();
  EXPECT_EQ(show(displays), show(capture::sources()));

  desktop::ipc::Request request;
  request.command = "capture_frame";
  request.origin = "qvxapp://localhost";
  request.window_label = "main";
  request.content_type = "application/json";
  request.body = R"({"source":")" + screen_source("screen") + R"(","width":640})";
  // The promise lets the test wait even if the answer comes later or from another thread. A second
  // answer would make set_value throw.
  std::promise<desktop::ipc::Response> answered;
  desktop::ipc::Invocation call(std::move(request), nullptr, [&](desktop::ipc::Response r) {
    answered.set_value(std::move(r));
  });
  ASSERT_TRUE(app::dispatch(app_, call));
  const auto response = answered.get_future().get();
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.content_type, "application/octet-stream");
  const auto decoded = capture_test::decode(response.body);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->width, 640u);
  // The 1280 by 1024 screen is halved to 640 by 512. The body is decoded as it stands, so it must
  // be the plain JPEG bytes.
  EXPECT_EQ(decoded->height, 512u);

  // A session on a project folder, with a Node.js that answers what a session asks of it.
  const fs::path bin = home_ / "bin";
  fs::create_directories(bin);
  // The script stands in for Node.js: it prints a version for --version and an empty JSON object
  // for -e. It must be executable and come first in PATH to be picked over an installed one.
  std::ofstream(bin / "node")
      << "#!/bin/sh\ncase \"$1\" in --version) echo v22.12.0 ;; -e) echo '{}' ;; esac\n";
  fs::permissions(bin / "node", fs::perms::owner_all);
  std::ofstream(bin / "npm") << "";
  const std::string path = std::getenv("PATH");
  ::setenv("PATH", (bin.string() + ":" + path).c_str(), 1);
  fs::create_directories(home_ / "projects");
  ASSERT_TRUE(project_paths::write_config(home_ / "config/ai.quorvane.desktop/projects.json",
                                          home_ / "projects", false));
  auto alive = std::make_shared<std::atomic<bool>>(true);
  node_runtime::EventSink sink([](boost::json::object) -> common::Status { return {}; }, alive);
  const boost::json::value params = {{"project", "demo"}, {"includeEnvironment", true}};
  auto booted = node_runtime::dispatch(*app_.runtime, "boot", "c1:a", params, sink);
  ASSERT_TRUE(booted) << booted.error();
  const auto& info = std::get<boost::json::value>(*booted);
  EXPECT_EQ(common::json::write(info.at("environment").at("displays")),
            common::json::write(capture::display_environment()));
  // Comparing the two texts would also succeed if both lists were empty, so the count is checked
  // separately.
  EXPECT_EQ(info.at("environment").at("displays").as_array().size(), 1u);
  (void)node_runtime::dispatch(*app_.runtime, "close", "c1:a", boost::json::value(), std::nullopt);
  ::setenv("PATH", path.c_str(), 1);
}

}  // namespace
