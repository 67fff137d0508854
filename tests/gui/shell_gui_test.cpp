// Starts the real executable under Xvfb with a temporary HOME and drives it from outside.
#include <gtest/gtest.h>

// Before the X11 headers, whose macros (Bool, Status, None) break Boost's.
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <sys/stat.h>

#include "../support/app_environment.hpp"
#include "../support/files.hpp"
#include "common/json.hpp"
#include "../support/processes.hpp"
#include "../support/ws_client.hpp"
#include "paths/files.hpp"
#include "paths/write_journal.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../support/window_manager.hpp"

extern char** environ;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const fs::path kExecutable = fs::path(QVX_BINARY_DIR) / "src/app/quorvaneai";

using test_support::listens_on;
using test_support::read_file;
using test_support::wait_until;

class TempHome {
 public:
  TempHome() {
    std::string pattern = (fs::temp_directory_path() / "qvx-gui-XXXXXX").string();
    root_ = mkdtemp(pattern.data());
    for (const char* d : {"home", "data", "config", "cache", "run"}) fs::create_directories(root_ / d);
    fs::permissions(root_ / "run", fs::perms::owner_all, fs::perm_options::replace);
  }
  ~TempHome() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  const fs::path& root() const { return root_; }

  // With `path_first`, that folder goes first on the PATH.
  std::vector<std::string> environment(const std::optional<fs::path>& path_first = std::nullopt) const {
    return test_support::app_environment(root_, path_first);
  }

 private:
  fs::path root_;
};

struct Child {
  pid_t pid = -1;
  fs::path log;

  // With `path_first`, that folder goes first on the PATH the application inherits.
  static Child start(const TempHome& home, const std::vector<std::string>& args, const std::string& name,
                     const std::optional<fs::path>& path_first = std::nullopt) {
    Child c;
    c.log = home.root() / (name + ".log");
    std::vector<std::string> argv{kExecutable.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    auto env = home.environment(path_first);
    std::vector<char*> cenv;
    for (auto& e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, c.log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    const int rc = posix_spawn(&c.pid, cargv[0], &actions, nullptr, cargv.data(), cenv.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) c.pid = -1;
    return c;
  }

  // The exit status, or nothing when the process is still running after `limit`.
  std::optional<int> wait_exit(std::chrono::milliseconds limit) {
    std::optional<int> status;
    wait_until([&] {
      int s = 0;
      const pid_t r = waitpid(pid, &s, WNOHANG);
      if (r == pid) {
        status = WIFEXITED(s) ? WEXITSTATUS(s) : 128 + WTERMSIG(s);
        pid = -1;
        return true;
      }
      return false;
    }, limit);
    return status;
  }

  std::string output() const { return read_file(log); }

  ~Child() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
};

class Display {
 public:
  Display() : display_(XOpenDisplay(nullptr)) { test_support::tolerate_vanished_windows(); }
  ~Display() {
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  ::Display* get() const { return display_; }

  std::string text_property(::Window w, const char* name) const {
    Atom atom = XInternAtom(display_, name, False);
    XTextProperty prop{};
    std::string out;
    if (XGetTextProperty(display_, w, &prop, atom) != 0 && prop.value != nullptr) {
      out.assign(reinterpret_cast<const char*>(prop.value), prop.nitems);
      XFree(prop.value);
    }
    return out;
  }

  // The top-level window whose WM_WINDOW_ROLE is `role`.
  std::optional<::Window> find_role(const std::string& role) const {
    ::Window root = DefaultRootWindow(display_), parent = 0, *children = nullptr;
    unsigned count = 0;
    std::optional<::Window> found;
    if (XQueryTree(display_, root, &root, &parent, &children, &count) != 0) {
      for (unsigned i = 0; i < count && !found; ++i) {
        if (text_property(children[i], "WM_WINDOW_ROLE") == role) found = children[i];
      }
      if (children != nullptr) XFree(children);
    }
    return found;
  }

  bool viewable(::Window w) const {
    XWindowAttributes attrs{};
    XSync(display_, False);
    return XGetWindowAttributes(display_, w, &attrs) != 0 && attrs.map_state == IsViewable;
  }

  void close(::Window w) const {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = w;
    event.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display_, w, False, NoEventMask, &event);
    XFlush(display_);
  }

  bool screenshot(::Window w, const fs::path& png) const {
    XWindowAttributes attrs{};
    if (XGetWindowAttributes(display_, w, &attrs) == 0) return false;
    // Read from the root window: what is on the screen there, child windows included.
    int x = 0, y = 0;
    ::Window child = 0;
    XTranslateCoordinates(display_, w, DefaultRootWindow(display_), 0, 0, &x, &y, &child);
    XImage* image = XGetImage(display_, DefaultRootWindow(display_), x, y, attrs.width, attrs.height,
                              AllPlanes, ZPixmap);
    if (image == nullptr) return false;
    std::vector<guchar> rgb(static_cast<std::size_t>(attrs.width * attrs.height * 3));
    for (int y = 0; y < attrs.height; ++y) {
      for (int x = 0; x < attrs.width; ++x) {
        const unsigned long p = XGetPixel(image, x, y);
        auto* out = &rgb[static_cast<std::size_t>((y * attrs.width + x) * 3)];
        out[0] = static_cast<guchar>((p & image->red_mask) >> 16);
        out[1] = static_cast<guchar>((p & image->green_mask) >> 8);
        out[2] = static_cast<guchar>(p & image->blue_mask);
      }
    }
    XDestroyImage(image);
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(rgb.data(), GDK_COLORSPACE_RGB, FALSE, 8, attrs.width,
                                                 attrs.height, attrs.width * 3, nullptr, nullptr);
    const bool saved = gdk_pixbuf_save(pixbuf, png.c_str(), "png", nullptr, nullptr) != FALSE;
    g_object_unref(pixbuf);
    return saved;
  }

 private:
  ::Display* display_;
};

constexpr std::uint16_t kBridgePort = 17860;

// A connected socket to 127.0.0.1:port, or -1.
int connect_local(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return fd;
}

bool port_in_use(std::uint16_t port) {
  const int fd = connect_local(port);
  if (fd >= 0) ::close(fd);
  return fd >= 0;
}

// One HTTP request on a new connection; the answer's status line.
std::string http_status_line(std::uint16_t port, const std::string& request) {
  const int fd = connect_local(port);
  if (fd < 0) return "no connection";
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string answer;
  char buffer[1024];
  for (ssize_t n; answer.find("\r\n") == std::string::npos && (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) {
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return answer.substr(0, answer.find("\r\n"));
}

TEST(ShellGui, MainWindowHidesOnCloseReturnsOnSecondLaunchAndQuitsOnSigterm) {
  ASSERT_TRUE(fs::exists(kExecutable)) << kExecutable;
  TempHome home;
  Display x;
  ASSERT_NE(x.get(), nullptr) << "no X display";

  // An instance that just ended may leave the port to its helper processes for a moment.
  const bool bridge_port_free = wait_until([] { return !port_in_use(kBridgePort); }, 10s);
  Child first = Child::start(home, {}, "first");
  ASSERT_GT(first.pid, 0);
  ASSERT_TRUE(wait_until([&] { return first.output().find("first-load-ms=") != std::string::npos; }))
      << first.output();

  // The bridge serves on its port, unless another program holds the port.
  if (!bridge_port_free) {
    std::cout << "port " << kBridgePort << " was in use before the start: bridge check skipped\n";
  } else if (first.output().find("本地项目服务启动失败") != std::string::npos) {
    std::cout << "port " << kBridgePort << " was taken meanwhile: bridge check skipped\n";
  } else {
    EXPECT_TRUE(wait_until([&] { return listens_on(first.pid, kBridgePort); })) << first.output();
    EXPECT_EQ(http_status_line(kBridgePort, "OPTIONS /api/v1/messages HTTP/1.1\r\nHost: 127.0.0.1:17860\r\n"
                                            "Origin: qvxapp://localhost\r\nConnection: close\r\n\r\n"),
              "HTTP/1.1 204 No Content");
  }
  // The storage thread opened the chat database under the private HOME.
  EXPECT_TRUE(wait_until([&] {
    return fs::exists(home.root() / "data/ai.quorvane.desktop/data/quorvane.sqlite3");
  })) << first.output();
  // The loaded page reported its interface locale through invoke; the host stored it in the
  // environment settings under the private HOME.
  const fs::path environment = home.root() / "data/ai.quorvane.desktop/runtime/environment.json";
  std::string stored_locale;
  EXPECT_TRUE(wait_until([&] {
    std::ifstream in(environment);
    std::stringstream text;
    text << in.rdbuf();
    const std::string content = text.str();
    const std::string key = "\"locale\":\"";
    const auto at = content.find(key);
    if (at == std::string::npos) return false;
    const auto end = content.find('"', at + key.size());
    if (end != std::string::npos) stored_locale = content.substr(at + key.size(), end - at - key.size());
    return !stored_locale.empty();
  })) << environment << "\n" << first.output();
  EXPECT_TRUE(stored_locale == "zh-CN" || stored_locale == "en-US") << stored_locale;
  std::optional<::Window> main;
  ASSERT_TRUE(wait_until([&] {
    main = x.find_role("main");
    return main && x.viewable(*main);
  })) << first.output();
  EXPECT_EQ(x.text_property(*main, "WM_NAME"), "Tessaly AI");

  XSizeHints hints{};
  long supplied = 0;
  ASSERT_NE(XGetWMNormalHints(x.get(), *main, &hints, &supplied), 0);
  ASSERT_TRUE(hints.flags & PMinSize);
  EXPECT_EQ(hints.min_width, 380);
  EXPECT_EQ(hints.min_height, 580);

  const fs::path shots = fs::path(QVX_BINARY_DIR) / "tests/gui/screenshots";
  fs::create_directories(shots);
  std::this_thread::sleep_for(1500ms);  // let the first frame reach the screen
  EXPECT_TRUE(x.screenshot(*main, shots / "main-window.png"));

  // Closing hides the window; the process keeps running.
  x.close(*main);
  ASSERT_TRUE(wait_until([&] { return !x.viewable(*main); }));
  EXPECT_FALSE(first.wait_exit(300ms).has_value());

  // A second launch shows the first instance's window and ends by itself.
  Child second = Child::start(home, {"quorvane://bridge/open"}, "second");
  const auto second_status = second.wait_exit(20s);
  ASSERT_TRUE(second_status.has_value()) << second.output();
  EXPECT_EQ(*second_status, 0);
  EXPECT_TRUE(wait_until([&] { return x.viewable(*main); })) << first.output();

  kill(first.pid, SIGTERM);
  const auto status = first.wait_exit(20s);
  ASSERT_TRUE(status.has_value()) << first.output();
  EXPECT_EQ(*status, 0) << first.output();
}

TEST(ShellGui, OpenDevtoolsOpensTheInspectorWindow) {
  TempHome home;
  Display x;
  ASSERT_NE(x.get(), nullptr);
  Child app = Child::start(home, {"--open-devtools"}, "devtools");
  ASSERT_GT(app.pid, 0);
  ASSERT_TRUE(wait_until([&] { return app.output().find("first-load-ms=") != std::string::npos; }))
      << app.output();
  // The inspector is a second top-level window of the same client, titled after the page.
  EXPECT_TRUE(wait_until([&] {
    ::Window root = DefaultRootWindow(x.get()), parent = 0, *children = nullptr;
    unsigned count = 0;
    bool found = false;
    if (XQueryTree(x.get(), root, &root, &parent, &children, &count) != 0) {
      for (unsigned i = 0; i < count; ++i) {
        const auto name = x.text_property(children[i], "WM_NAME");
        if (name.find("Inspector") != std::string::npos && x.viewable(children[i])) found = true;
      }
      if (children != nullptr) XFree(children);
    }
    return found;
  })) << app.output();
  kill(app.pid, SIGTERM);
  EXPECT_EQ(app.wait_exit(20s), std::optional<int>(0));
}

// SIGTERM (a log-out, `kill`) ends the application through the same exit as "quit": the
// project sessions are shut down, and a terminal child that ignores the hang-up is killed
// once its grace has passed.
TEST(ShellGui, SigtermEndsATerminalChildThatIgnoresTheHangUp) {
  TempHome home;
  if (!wait_until([] { return !port_in_use(kBridgePort); }, 10s)) {
    GTEST_SKIP() << "port " << kBridgePort << " is held by another program";
  }
  // A stand-in Node.js first on the PATH, so that the project session opens without one, and
  // a projects folder already chosen.
  const fs::path bin = test_support::prepare_project_home(home.root());
  Child app = Child::start(home, {}, "sigterm-terminal", bin);
  ASSERT_GT(app.pid, 0);
  ASSERT_TRUE(wait_until([&] { return listens_on(app.pid, kBridgePort); })) << app.output();

  namespace json = boost::json;
  test_support::WsClient client(kBridgePort);
  ASSERT_TRUE(client.hello());
  const auto booted = client.ask(
      "runtime", json::object{{"action", "boot"},
                              {"data", json::object{{"session", "s1"}, {"project", "demo"},
                                                    {"includeEnvironment", false}}}});
  ASSERT_TRUE(booted.is_object() && booted.as_object().contains("result")) << common::json::write(booted);
  const fs::path pid_file = home.root() / "stubborn.pid";
  const std::string script = "trap '' HUP; echo $$ > " + pid_file.string() + ".tmp; mv " + pid_file.string() +
                             ".tmp " + pid_file.string() + "; while :; do sleep 1; done";
  const auto spawned = client.ask(
      "runtime", json::object{{"action", "spawn"},
                              {"data", json::object{{"session", "s1"}, {"id", "stubborn"}, {"command", "/bin/sh"},
                                                    {"args", json::array{"-c", script}}}}});
  ASSERT_TRUE(spawned.is_object() && spawned.as_object().contains("result")) << common::json::write(spawned);
  pid_t stubborn = 0;
  ASSERT_TRUE(wait_until([&] {
    std::ifstream in(pid_file);
    return static_cast<bool>(in >> stubborn) && stubborn > 0;
  })) << app.output();
  ASSERT_NE(test_support::process_state(stubborn), 0);

  kill(app.pid, SIGTERM);
  const auto status = app.wait_exit(60s);
  ASSERT_TRUE(status.has_value()) << app.output();
  EXPECT_EQ(*status, 0) << app.output();
  // Ended (reaped by the application, or by the system once the application was gone).
  EXPECT_TRUE(test_support::ended_within(stubborn, 30s)) << app.output();
  if (test_support::running(stubborn)) kill(stubborn, SIGKILL);
}

// Under a window manager: the menu bar's About dialog, Ctrl+W hiding the window and Ctrl+Q
// quitting through the storage exit handshake, which saves the window size on the way out.
TEST(ShellGui, MenuKeysShowAboutHideAndQuitUnderAWindowManager) {
  test_support::WindowManager wm;
  if (!test_support::WindowManager::installed()) GTEST_SKIP() << "openbox and xdotool are needed (scripts/install-deps.sh)";
  ASSERT_TRUE(wm.ready()) << "openbox did not start";
  TempHome home;
  test_support::XClient x;
  ASSERT_NE(x.get(), nullptr);
  // An instance that just ended may leave the port to its helper processes for a moment; a
  // port held by another program only keeps the bridge from starting, which this test ignores.
  wait_until([] { return !port_in_use(kBridgePort); }, 10s);
  Child app = Child::start(home, {}, "menu-keys");
  ASSERT_GT(app.pid, 0);
  ASSERT_TRUE(wait_until([&] { return app.output().find("first-load-ms=") != std::string::npos; }))
      << app.output();
  std::optional<::Window> main;
  ASSERT_TRUE(wait_until([&] {
    main = x.find_property("WM_WINDOW_ROLE", "main");
    return main && x.viewable(*main) && x.has_property(*main, "_NET_FRAME_EXTENTS");
  })) << app.output();

  // F10 opens the product-name menu; its first item opens the About dialog.
  ASSERT_TRUE(test_support::activate(*main));
  ASSERT_TRUE(test_support::press("F10"));
  ASSERT_TRUE(wait_until([&] { return x.popup_menu().has_value(); }));
  ASSERT_TRUE(test_support::press("Down"));
  ASSERT_TRUE(test_support::press("Return"));
  std::optional<::Window> about;
  ASSERT_TRUE(wait_until([&] {
    about = x.find_property("_NET_WM_NAME", "关于 Tessaly AI");
    return about && x.viewable(*about);
  })) << app.output();
  ASSERT_TRUE(test_support::activate(*about));
  ASSERT_TRUE(test_support::press("Escape"));
  EXPECT_TRUE(wait_until([&] { return !x.find_property("_NET_WM_NAME", "关于 Tessaly AI"); }));

  // Ctrl+W hides the window; the application keeps running.
  ASSERT_TRUE(test_support::activate(*main));
  ASSERT_TRUE(test_support::press("ctrl+w"));
  ASSERT_TRUE(wait_until([&] { return !x.viewable(*main); }));
  EXPECT_FALSE(app.wait_exit(300ms).has_value());

  // A second launch brings it back; Ctrl+Q quits with status 0.
  Child second = Child::start(home, {}, "menu-keys-second");
  ASSERT_EQ(second.wait_exit(20s), std::optional<int>(0)) << second.output();
  ASSERT_TRUE(wait_until([&] { return x.viewable(*main); }));
  ASSERT_TRUE(test_support::activate(*main));
  ASSERT_TRUE(test_support::press("ctrl+q"));
  const auto status = app.wait_exit(30s);
  ASSERT_TRUE(status.has_value()) << app.output();
  EXPECT_EQ(*status, 0) << app.output();

  EXPECT_EQ(read_file(home.root() / "config/ai.quorvane.desktop/window-size.json"), "[960.0,680.0]");
}

}  // namespace

namespace {

void write_text_file(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

// {"device": …, "inode": …} of `path`, as the migration's journal records a folder.
boost::json::object identity(const fs::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return {{"device", static_cast<std::uint64_t>(st.st_dev)},
          {"inode", static_cast<std::uint64_t>(st.st_ino)}};
}

}  // namespace

// What killed work of an earlier run left (a projects-root change killed after it published a
// copy, a settings write killed before its rename, a write into a project killed before its
// rename, a skill upload, a skill update killed while it swapped versions, the chat database's
// migration copy) is gone or put back once the application has started again; look-alikes that
// are not ours stay.
TEST(ShellGui, AStartRemovesWhatKilledWorkLeftAndNothingElse) {
  ASSERT_TRUE(fs::exists(kExecutable)) << kExecutable;
  TempHome home;
  const fs::path config = home.root() / "config/ai.quorvane.desktop";
  const fs::path data = home.root() / "data/ai.quorvane.desktop";
  const fs::path root = home.root() / "projects";
  const fs::path chosen = home.root() / "chosen";
  write_text_file(root / "Demo--0123abcd/README.md", "the user's project");
  write_text_file(config / "projects.json", R"({"default":false,"directory":")" + root.string() + R"("})");
  const std::vector<fs::path> leftovers{
      chosen / ".quorvane-migration-1734390000000000001/index/big.bin",
      chosen / "Demo--0123abcd/big.bin",
      root / ".quorvane-migration-1734390000000000002/copied.txt",
      data / "skills/.quorvane-old-Other/package/SKILL.md",
      config / "agent-workspaces.json.tmp",
      config / "projects.json.tmp",
      config / "storage.json.tmp",
      data / "skills/.transfers/0a1b/3f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f1/skill.zip",
      data / "data/.quorvane-migration-5b0c3f5e-8d1e-4b7a-9c2d-1e2f3a4b5c6d.sqlite3",
  };
  for (const auto& file : leftovers) write_text_file(file, std::string(4096, 'x'));
  auto published = identity(chosen / "Demo--0123abcd");
  published["name"] = "Demo--0123abcd";
  auto journal = identity(chosen);
  journal["published"] = boost::json::array{published};
  journal["root"] = chosen.string();
  journal["staging"] = ".quorvane-migration-1734390000000000001";
  write_text_file(config / "projects-migration.json", common::json::write(journal));
  // A skill update killed between its renames (only the aside copy is left) and one killed
  // after them (the new version is in place).
  write_text_file(data / "skills/.quorvane-old-Report/zip_fid", "v1");
  write_text_file(data / "skills/Other/zip_fid", "v2");
  const std::vector<fs::path> kept{
      root / ".quorvane-migration-notours/file",
      root / "Demo--0123abcd/README.md",
      config / "notes.json.tmp",
      chosen / "user-file.txt",
      data / "data/.quorvane-migration-by-hand.sqlite3",
      data / "skills/Other/zip_fid",
  };
  for (const auto& file : kept) {
    if (!fs::exists(file)) write_text_file(file, "keep");
  }
  // A write into the project killed before its rename: its journal entry names its temporary; a
  // look-alike beside it is not named and stays.
  const fs::path project = root / "Demo--0123abcd";
  const std::string temporary = paths::files::temporary_name("README.md");
  const std::string look_alike = paths::files::temporary_name("README.md");
  {
    ASSERT_TRUE(paths::write_journal::start(data / "writes-in-flight"));
    const int dir = ::open(project.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    auto entry = paths::write_journal::Entry::begin(dir, "README.md", temporary);
    ASSERT_TRUE(entry && entry->active());
    write_text_file(project / temporary, "half of the new content");
    write_text_file(project / look_alike, "not named by any entry");
    entry->keep();
    ::close(dir);
    paths::write_journal::stop();
  }

  Child app = Child::start(home, {}, "sweep");
  ASSERT_GT(app.pid, 0);
  const auto gone = [&] {
    for (const auto& file : leftovers) {
      if (fs::exists(file)) return false;
    }
    return !fs::exists(project / temporary) &&
           !fs::exists(chosen / ".quorvane-migration-1734390000000000001") &&
           !fs::exists(root / ".quorvane-migration-1734390000000000002") &&
           !fs::exists(chosen / "Demo--0123abcd") && !fs::exists(data / "skills/.transfers") &&
           !fs::exists(data / "skills/.quorvane-old-Report") &&
           !fs::exists(data / "skills/.quorvane-old-Other") &&
           !fs::exists(config / "projects-migration.json");
  };
  EXPECT_TRUE(wait_until(gone)) << app.output();
  for (const auto& file : leftovers) EXPECT_FALSE(fs::exists(file)) << file;
  for (const auto& file : kept) EXPECT_TRUE(fs::exists(file)) << file;
  std::ifstream restored(data / "skills/Report/zip_fid");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(restored), {}), "v1");
  EXPECT_FALSE(fs::exists(project / temporary));
  EXPECT_TRUE(fs::exists(project / look_alike));
  EXPECT_TRUE(fs::is_empty(data / "writes-in-flight"));

  kill(app.pid, SIGTERM);
  const auto status = app.wait_exit(20s);
  ASSERT_TRUE(status.has_value()) << app.output();
  EXPECT_EQ(*status, 0) << app.output();
}

namespace {

// Plants at `at` (after removing what stands there) a FIFO, a hard link to `user_file` or a
// symbolic link to it.
void plant(const fs::path& at, const std::string& kind, const fs::path& user_file) {
  std::error_code ec;
  fs::remove(at, ec);
  fs::create_directories(at.parent_path());
  if (kind == "fifo") {
    ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0) << at;
  }
  if (kind == "hard link") fs::create_hard_link(user_file, at);
  if (kind == "symlink") fs::create_symlink(user_file, at);
}

bool something_at(const fs::path& at) {
  std::error_code ec;
  return fs::symlink_status(at, ec).type() != fs::file_type::not_found;
}

}  // namespace

// A process of the user's (one running in a project, for example) plants a FIFO, a hard link
// and a link at the fixed temporary names of the application's JSON files, beside the agent
// workspaces file and in the projects root. A project boot (which writes the projects index) and
// a workspace choice (which writes the workspaces file) are still answered, no user file
// changes, SIGTERM ends the application as quickly as ever, and the next start removes what was
// planted.
TEST(ShellGui, WhatIsPlantedAtOurTemporaryNamesBlocksNothing) {
  TempHome home;
  if (!wait_until([] { return !port_in_use(kBridgePort); }, 10s)) {
    GTEST_SKIP() << "port " << kBridgePort << " is held by another program";
  }
  const fs::path bin = test_support::prepare_project_home(home.root());
  const fs::path projects = home.root() / "projects";
  const fs::path config = home.root() / "config/ai.quorvane.desktop";
  const fs::path work = home.root() / "work";
  fs::create_directories(work);
  const fs::path notes = home.root() / "home/notes.txt";
  const fs::path letter = home.root() / "home/letter.txt";
  std::ofstream(notes) << "the user's notes\n";
  std::ofstream(letter) << "the user's letter\n";
  const fs::path index_temporary = projects / ".quorvane-projects.json.tmp";
  const fs::path workspaces_temporary = config / "agent-workspaces.json.tmp";
  namespace json = boost::json;

  struct Run {
    const char* index_kind;  // planted at the index temporary ("" none)
    const char* workspaces_kind;
  };
  const Run runs[] = {{"fifo", "fifo"}, {"symlink", "hard link"}, {"", ""}};
  int n = 0;
  for (const auto& run : runs) {
    SCOPED_TRACE("run " + std::to_string(n));
    Child app = Child::start(home, {}, "planted-" + std::to_string(n), bin);
    ASSERT_GT(app.pid, 0);
    ASSERT_TRUE(wait_until([&] { return listens_on(app.pid, kBridgePort); })) << app.output();
    // The start removed what the run before planted.
    EXPECT_TRUE(wait_until([&] {
      return !something_at(index_temporary) && !something_at(workspaces_temporary);
    })) << app.output();
    if (*run.index_kind != 0) {
      ASSERT_NO_FATAL_FAILURE(plant(index_temporary, run.index_kind, notes));
      ASSERT_NO_FATAL_FAILURE(plant(workspaces_temporary, run.workspaces_kind, letter));
    }
    test_support::WsClient client(kBridgePort);
    ASSERT_TRUE(client.hello());
    const auto booted = client.ask(
        "runtime", json::object{{"action", "boot"},
                                {"data", json::object{{"session", "s" + std::to_string(n)},
                                                      {"project", "demo-" + std::to_string(n)},
                                                      {"includeEnvironment", false}}}});
    const bool boot_answered = booted.is_object() && booted.as_object().contains("result");
    EXPECT_TRUE(boot_answered) << common::json::write(booted) << app.output();
    // After a request left unanswered the connection is no longer usable.
    if (boot_answered) {
      const auto selected = client.ask(
          "agent_workspace_select",
          json::object{{"session", "a" + std::to_string(n)}, {"directory", work.string()}});
      EXPECT_TRUE(selected.is_object() && selected.as_object().contains("result"))
          << common::json::write(selected) << app.output();
    }

    const auto asked = std::chrono::steady_clock::now();
    kill(app.pid, SIGTERM);
    const auto status = app.wait_exit(10s);
    ASSERT_TRUE(status.has_value()) << "SIGTERM did not end the application\n" << app.output();
    EXPECT_EQ(*status, 0) << app.output();
    RecordProperty("sigterm_ms_run_" + std::to_string(n),
                   static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - asked)
                                        .count()));
    EXPECT_EQ(read_file(notes), "the user's notes\n");
    EXPECT_EQ(read_file(letter), "the user's letter\n");
    ++n;
  }
  EXPECT_NE(read_file(projects / ".quorvane-projects.json").find("demo"), std::string::npos);
}
