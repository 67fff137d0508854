// desktop_call: the page's window, device and system operations, by name.
#include <array>
#include <boost/json/object.hpp>
#include <cmath>
#include <filesystem>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "app/commands.hpp"
#include "app/desktop_state.hpp"
#include "capture/capture.hpp"
#include "common/command_table.hpp"
#include "common/json.hpp"
#include "common/runtime.hpp"
#include "context/config.hpp"
#include "desktop/float_mode.hpp"
#include "desktop/main_hop.hpp"
#include "desktop/menus.hpp"
#include "desktop/platform.hpp"
#include "sys/device.hpp"
#include "updates/updates.hpp"

namespace app {

namespace {

namespace asio = boost::asio;
using Answer = common::Result<boost::json::value>;

// What the window lookup answers for a caller whose window is gone.
constexpr std::string_view kNoWindow = "窗口不存在";
// The answer of installAPP for a path that is not in DesktopState::installers.
constexpr std::string_view kNotDownloaded = "只能安装本次下载完成的安装包";
// installAPP without a URI opener (no desktop).
constexpr std::string_view kNoOpener = "无法打开安装程序";

// One call and its arguments, owned by the coroutine frame of desktop_call. The operations take it
// by reference, so it has to stay in place until the awaited operation has ended.
struct Call {
  App& app;
  std::string window;
  std::string name;
  boost::json::value data;

  const boost::json::value* member(std::string_view key) const { return common::json::member(data, key); }
  // A member that must be the JSON value true or false; "<key> 无效" otherwise.
  common::Result<bool> flag(std::string_view key) const {
    // An absent key and a value of another type give the same error: with "flag" missing, 1 or
    // "true", the answer is "flag 无效".
    const auto* value = member(key);
    if (value == nullptr || !value->is_bool()) return common::fail(std::string(key) + " 无效");
    return value->get_bool();
  }
  // A member that counts as true only when it is the JSON value true.
  bool optional_flag(std::string_view key) const { return common::json::true_member(data, key); }
  // A member that must be a JSON number, taken as a 64-bit float.
  common::Result<double> number(std::string_view key) const {
    // Integers and floats both count as numbers, so 1 and 1.0 read the same. No range is checked
    // here.
    const auto* value = member(key);
    if (value == nullptr || !value->is_number()) return common::fail(std::string(key) + " 无效");
    return value->to_number<double>();
  }
};

// Runs work(Window&) on the main thread with the caller's window; its Status or Result
// becomes the answer (a Status answering true).
template <class F>
asio::awaitable<Answer> on_window(Call& call, F work) {
  // The job keeps its own copy of the label and a plain pointer to the App, so it holds no
  // reference to `call`.
  App* app = &call.app;
  auto job = [app, label = call.window, work = std::move(work)]() mutable -> Answer {
    // The window is looked up by label inside the job, on the main thread. A window closed before
    // the job runs therefore gives kNoWindow instead of leaving a stale pointer.
    auto* window = app->find_window(label);
    if (window == nullptr) return common::fail(std::string(kNoWindow));
    auto done = work(*window);
    if (!done) return common::fail(std::move(done.error()));
    // A Status carries no value, so its success has to be turned into true here. A Result's value
    // becomes the JSON answer itself, which is how getAlwaysTop reports its state.
    if constexpr (std::is_void_v<typename decltype(done)::value_type>) {
      return true;
    } else {
      return boost::json::value(std::move(*done));
    }
  };
  auto answer = co_await desktop::call_on_main(std::move(job));
  if (!answer) co_return common::fail(std::move(answer.error()));
  co_return std::move(*answer);
}

asio::awaitable<Answer> quit(Call& call) {
  call.app.request_exit(0);
  co_return true;
}

// The page's view is on screen: a note in its window that waits for it starts its time.
asio::awaitable<Answer> page_shown(Call& call) {
  // The return type is spelled out because page_shown() gives nothing that on_window could test,
  // and `return {}` alone has no type to deduce.
  auto work = [](desktop::Window& window) -> common::Status {
    window.page_shown();
    return {};
  };
  co_return co_await on_window(call, std::move(work));
}

// Serves both openURL and showGoogleLoginModal, so each needs a text "url". The address goes to
// App::external without a window lookup, and a refusal there becomes the answer's error.
asio::awaitable<Answer> open_url(Call& call) {
  auto url = common::text(call.data, "url");
  if (!url) co_return common::fail(url.error());
  auto opened = call.app.external(*url);
  if (!opened) co_return common::fail(opened.error());
  co_return true;
}

asio::awaitable<Answer> set_theme(Call& call) {
  auto name = common::text(call.data, "theme");
  if (!name) co_return common::fail(name.error());
  // The match is exact: "dark" and "light" choose their themes, while other text, such as "Dark"
  // or "auto", chooses the system theme without an error. Only a "theme" that cannot be read as
  // text fails.
  const auto theme = *name == "dark"    ? desktop::Theme::dark
                     : *name == "light" ? desktop::Theme::light
                                        : desktop::Theme::system;
  auto work = [theme](desktop::Window& window) { return window.set_theme(theme); };
  co_return co_await on_window(call, std::move(work));
}

asio::awaitable<Answer> set_opacity(Call& call) {
  const auto opacity = call.number("opacity");
  if (!opacity) co_return common::fail(opacity.error());
  App* app = &call.app;
  // platform::opacity is given a way to find the window, not the window itself, which is why this
  // operation does not go through on_window.
  auto find = [app, label = call.window] { return app->find_window(label); };
  if (auto applied = desktop::platform::opacity(std::move(find), *opacity); !applied) {
    co_return common::fail(applied.error());
  }
  // Recorded only after the platform has accepted the value, so a failed call leaves getOpacity
  // answering the former one.
  auto current = app->states.get<DesktopState>().current_opacity.lock();
  if (!current) co_return common::fail(current.error());
  **current = *opacity;
  co_return true;
}

asio::awaitable<Answer> get_opacity(Call& call) {
  // Answers the recorded value without asking the window; before anything has changed it, that is
  // 1.0. The first star unwraps the Result of the lock, the second reaches the number under the
  // guard.
  auto current = call.app.states.get<DesktopState>().current_opacity.lock();
  if (!current) co_return common::fail(current.error());
  co_return **current;
}

asio::awaitable<Answer> set_always_top(Call& call) {
  const auto flag = call.flag("flag");
  if (!flag) co_return common::fail(flag.error());
  auto work = [above = *flag](desktop::Window& window) { return window.set_keep_above(above); };
  co_return co_await on_window(call, std::move(work));
}

asio::awaitable<Answer> get_always_top(Call& call) {
  // Read from the window on each call; no copy is kept in DesktopState that could fall out of step
  // with it.
  auto work = [](desktop::Window& window) { return window.keep_above(); };
  co_return co_await on_window(call, std::move(work));
}

asio::awaitable<Answer> set_float_window(Call& call) {
  const auto on = call.flag("float");
  if (!on) co_return common::fail(on.error());
  // The state belongs to the App, and the job uses this pointer later on the main thread.
  // set_float gets the saved float state together with the same opacity slot that setOpacity
  // writes, so the two operations share that value.
  auto* desktop = &call.app.states.get<DesktopState>();
  auto work = [desktop, on = *on](desktop::Window& window) {
    return desktop::set_float(window, desktop->float_state, desktop->current_opacity, on);
  };
  co_return co_await on_window(call, std::move(work));
}

asio::awaitable<Answer> toggle_maximize(Call& call) {
  // The state is read and changed within one main-thread job, so no other main-thread work can
  // come between the two. A maximized window is restored, any other is maximized; if the state
  // cannot be read, nothing is changed.
  auto work = [](desktop::Window& window) -> common::Status {
    const auto maximized = window.maximized();
    if (!maximized) return common::fail(maximized.error());
    return *maximized ? window.unmaximize() : window.maximize();
  };
  co_return co_await on_window(call, std::move(work));
}

// A drag that can no longer begin (the button was released before the call arrived) is no
// failure: the page's mousedown simply became a click.
asio::awaitable<Answer> start_dragging(Call& call) {
  auto work = [](desktop::Window& window) -> common::Status {
    const auto started = window.start_move_drag();
    // Only an error fails the call. The value inside `started` is dropped, so the answer is true
    // whether or not a drag began.
    if (!started) return common::fail(started.error());
    return {};
  };
  co_return co_await on_window(call, std::move(work));
}

asio::awaitable<Answer> show_context_menu(Call& call) {
  const bool copy = call.optional_flag("copy");
  const bool paste = call.optional_flag("paste");
  // With neither entry wanted there is no menu to show, so the call succeeds without a hop to the
  // main thread. A missing key or a value such as 1 counts as not wanted.
  if (!copy && !paste) co_return true;
  auto work = [copy, paste](desktop::Window& window) {
    return desktop::menus::popup(window, copy, paste);
  };
  co_return co_await on_window(call, std::move(work));
}

// Records what the page asked for in the shared MediaPermissions. The flags are only set here,
// never cleared, so asking twice changes nothing. "screen" is accepted but has no flag to set;
// other names fail.
asio::awaitable<Answer> request_permission(Call& call) {
  auto permission = common::text(call.data, "permission");
  if (!permission) co_return common::fail(permission.error());
  auto& media = call.app.states.get<MediaPermissions>();
  if (*permission == "camera") {
    media.camera = true;
  } else if (*permission == "microphone") {
    media.microphone = true;
  } else if (*permission != "screen") {
    co_return common::fail("不支持的媒体权限");
  }
  co_return true;
}

asio::awaitable<Answer> get_quick_login_state(Call&) {
  boost::json::object out;
  out["success"] = false;
  co_return out;
}

asio::awaitable<Answer> get_client_info(Call& call) {
  boost::json::object out;
  out["name"] = "linux";
  // The context may be unset; the version is then empty text and the call still succeeds.
  out["version"] = call.app.context ? call.app.context->package.version.to_string() : "";
  out["arch"] = "x64";
  co_return out;
}

asio::awaitable<Answer> get_device_info(Call&) {
  // The lambda names Answer as its return type so that the plain value of info() is wrapped into
  // the type blocking_result is asked for.
  auto work = []() -> Answer { return sys::device::info(); };
  co_return co_await common::runtime::blocking_result<Answer>(std::move(work));
}

asio::awaitable<Answer> get_device_id(Call&) {
  auto work = []() -> Answer {
    // Unlike the device description, the identifier can fail to be read, and that error is passed
    // on to the page.
    auto id = sys::device::machine_id(sys::device::kMachineIdFile, context::kIdentifier);
    if (!id) return common::fail(id.error());
    return boost::json::value(std::move(*id));
  };
  co_return co_await common::runtime::blocking_result<Answer>(std::move(work));
}

asio::awaitable<Answer> get_displays(Call&) {
  auto work = []() -> Answer { return capture::sources(); };
  co_return co_await common::runtime::blocking_result<Answer>(std::move(work));
}

// downloadAPP: the installer download without progress records.
asio::awaitable<Answer> download_app(Call& call) {
  // An empty sink stands for no progress reports. download_installer records the canonical path,
  // and install_app accepts only recorded paths, so this download or download_update has to
  // succeed first.
  updates::ProgressSink none;
  co_return co_await download_installer(call.app, updates::read_installer(call.data), std::move(none));
}

// Opens an installer downloaded in this run with the desktop's default handler for it, then
// asks for the exit.
asio::awaitable<Answer> install_app(Call& call) {
  auto path = common::text(call.data, "path");
  if (!path) co_return common::fail(path.error());
  std::error_code ec;
  // The recorded paths are canonical, so the page's path must be made so before the comparison:
  // "/tmp/a/../x" becomes "/tmp/x" if "/tmp/a" is a plain directory. A file that no longer exists
  // fails here.
  const std::filesystem::path installer = std::filesystem::canonical(*path, ec);
  if (ec) co_return common::fail(common::err(ec));
  {
    // The block ends the lock before the co_await below; a guard held across the suspension would
    // keep other users of the set waiting while the installer opens.
    auto installers = call.app.states.get<DesktopState>().installers.lock();
    if (!installers) co_return common::fail(installers.error());
    if (!(*installers)->contains(installer)) co_return common::fail(std::string(kNotDownloaded));
  }
  App* app = &call.app;
  // `installer` is captured by reference and lives in this coroutine's frame, so the frame must
  // outlast the job; the co_await below waits for it.
  auto open = [app, &installer]() -> Answer {
    auto uri = updates::file_uri(installer);
    if (!uri) return common::fail(uri.error());
    if (!app->open_uri) return common::fail(std::string(kNoOpener));
    auto opened = app->open_uri(*uri);
    if (!opened) return common::fail(opened.error());
    return true;
  };
  auto opened = co_await common::runtime::blocking_result<Answer>(std::move(open));
  // The exit is requested only once the opener has succeeded. After a failure the application
  // keeps running and the page receives the error.
  if (!opened) co_return opened;
  call.app.request_exit(0);
  co_return true;
}

// The table's fallback. It has the signature of the other operations, so desktop_call runs it like
// them, and it reads the name from the call for its message.
asio::awaitable<Answer> unsupported(Call& call) {
  co_return common::fail("不支持的桌面接口: " + call.name);
}

using Operation = asio::awaitable<Answer> (*)(Call&);
using Entry = common::commands::Entry<Operation>;

// Sorted by name.
// clang-format off
constexpr common::commands::Table kOperations{std::array{
    Entry{"downloadAPP",          download_app},
    Entry{"getAlwaysTop",         get_always_top},
    Entry{"getClientInfo",        get_client_info},
    Entry{"getDeviceId",          get_device_id},
    Entry{"getDeviceInfo",        get_device_info},
    Entry{"getDisplays",          get_displays},
    Entry{"getOpacity",           get_opacity},
    Entry{"getQuickLoginState",   get_quick_login_state},
    Entry{"installAPP",           install_app},
    Entry{"openURL",              open_url},
    Entry{"pageShown",            page_shown},
    Entry{"quit",                 quit},
    Entry{"requestPermission",    request_permission},
    Entry{"setAlwaysTop",         set_always_top},
    Entry{"setFloatWindow",       set_float_window},
    Entry{"setOpacity",           set_opacity},
    Entry{"setTheme",             set_theme},
    Entry{"showContextMenu",      show_context_menu},
    Entry{"showGoogleLoginModal", open_url},
    Entry{"startDragging",        start_dragging},
    Entry{"toggleMaximize",       toggle_maximize},
}, Operation{unsupported}};
// clang-format on

}  // namespace

asio::awaitable<Answer> desktop_call(App& app, std::string window, std::string name,
                                     boost::json::value data) {
  // The operation must be awaited here, not returned unawaited: its body starts only when awaited,
  // and by then this local Call would be gone.
  Call call{app, std::move(window), std::move(name), std::move(data)};
  // "setTheme" gives set_theme, while a name outside the table gives `unsupported`, so there is no
  // null case to check.
  const Operation run = kOperations.handler(call.name);
  co_return co_await run(call);
}

}  // namespace app
