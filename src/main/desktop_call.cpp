/*
 * Answers the desktop operations of the page by testing the name against a chain of branches, each
 * of which returns a JSON value or an error at once. Branches that act go through App, to exit or
 * open an address, or through states registered in it, such as the opacity and the media
 * permissions. A name that no branch takes always ends in an error.
 */
#include <set>

#include <boost/json/object.hpp>

#include "desktop/main_thread.hpp"
#include "main/commands.hpp"
#include "main/desktop_state.hpp"

namespace app {

namespace {

// Serves only to choose between the two closing error texts. It also lists names that have a
// branch, such as "quit", which return before the lookup.
const std::set<std::string, std::less<>>& known_operations() {
  static const std::set<std::string, std::less<>> names = {
      "quit", "openURL", "showGoogleLoginModal", "setTheme", "setOpacity", "getOpacity",
      "setAlwaysTop", "getAlwaysTop", "setFloatWindow", "toggleMaximize", "startDragging",
      "showContextMenu", "requestPermission", "getQuickLoginState", "getClientInfo",
      "getDeviceInfo", "getDeviceId", "getDisplays", "downloadAPP", "installAPP"};
  return names;
}

}  // namespace

boost::asio::awaitable<common::Result<boost::json::value>> desktop_call(App& app, std::string name,
                                                                       boost::json::value data) {
  if (name == "quit") {
    app.request_exit(0);
    co_return true;
  }
  if (name == "openURL" || name == "showGoogleLoginModal") {
    auto url = common::text(data, "url");
    if (!url) co_return common::fail(url.error());
    auto opened = app.external(*url);
    if (!opened) co_return common::fail(opened.error());
    co_return true;
  }
  if (name == "getQuickLoginState") {
    boost::json::object out;
    out["success"] = false;
    co_return out;
  }
  if (name == "getClientInfo") {
    boost::json::object out;
    out["name"] = "linux";
    out["version"] = app.context ? app.context->package.version.to_string() : "";
    out["arch"] = "x64";
    co_return out;
  }
  if (name == "getOpacity") {
    auto opacity = app.states.get<DesktopState>().current_opacity.lock();
    if (!opacity) co_return common::fail(opacity.error());
    // The first `*` unwraps the Result and the second reads through the guard, which still holds
    // the lock while the value is copied out.
    co_return **opacity;
  }
  if (name == "requestPermission") {
    auto permission = common::text(data, "permission");
    if (!permission) co_return common::fail(permission.error());
    auto& media = app.states.get<MediaPermissions>();
    // A grant only sets a flag and is not taken back here. "screen" passes without being recorded;
    // other names fail.
    if (*permission == "camera") {
      media.camera = true;
    } else if (*permission == "microphone") {
      media.microphone = true;
    } else if (*permission != "screen") {
      co_return common::fail("不支持的媒体权限");
    }
    co_return true;
  }
  if (known_operations().contains(name)) co_return common::fail("桌面接口 " + name + " 尚未接入");
  co_return common::fail("不支持的桌面接口: " + name);
}

}  // namespace app
