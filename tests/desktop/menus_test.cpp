// The application menu, its accelerators, the context menu and the media permission rule.
#include "desktop/menus.hpp"

#include <gtest/gtest.h>

#include "../support/fake_window.hpp"
#include "desktop/permissions.hpp"

namespace {

namespace menus = desktop::menus;

// One line per submenu: "<title>: <entry> | <entry> ...", an entry being its title (or the
// role of a standard item), its id and its accelerator.
std::vector<std::string> describe(const menus::ApplicationMenu& menu) {
  std::vector<std::string> out;
  for (const auto& submenu : menu.submenus) {
    std::string line = submenu.title + ":";
    for (const auto& item : submenu.items) {
      std::string entry;
      // There is no default case, so a role missing here would leave the entry empty. The about
      // item keeps its title because the product name is part of it; the other standard roles give
      // a fixed word and ignore whatever title the item carries.
      switch (item.role) {
        case menus::Role::item:
          entry = item.title + " #" + item.id;
          break;
        case menus::Role::about:
          entry = item.title + " (about)";
          break;
        case menus::Role::separator:
          entry = "---";
          break;
        case menus::Role::undo:
          entry = "undo";
          break;
        case menus::Role::redo:
          entry = "redo";
          break;
        case menus::Role::cut:
          entry = "cut";
          break;
        case menus::Role::copy:
          entry = "copy";
          break;
        case menus::Role::paste:
          entry = "paste";
          break;
        case menus::Role::select_all:
          entry = "select all";
          break;
      }
      // Applies to every role, so a standard item that gained an accelerator would change the
      // expected text too.
      if (!item.accelerator.empty()) entry += " [" + item.accelerator + "]";
      // The line ends in ':' only until its first entry is added, so that entry follows after a
      // space and later ones after " | ". An entry that itself ended in a colon would break this.
      line += (line.back() == ':' ? " " : " | ") + entry;
    }
    out.push_back(line);
  }
  return out;
}

TEST(ApplicationMenu, ProductEditAndDeveloperMenus) {
  const auto plain = menus::application_menu("Tessaly AI", "3.8.3", false);
  // Comparing the whole list pins the order of the submenus and also their number: a developer
  // menu showing up without the flag fails here.
  EXPECT_EQ(describe(plain), (std::vector<std::string>{
                                 "Tessaly AI: 关于 Tessaly AI (about) | --- | 隐藏 #app-hide "
                                 "[CmdOrCtrl+W] | 退出 #app-quit [CmdOrCtrl+Q]",
                                 "编辑: undo | redo | --- | cut | copy | paste | select all"}));
  EXPECT_EQ(plain.product_name, "Tessaly AI");
  EXPECT_EQ(plain.version, "3.8.3");

  const auto developer = menus::application_menu("Tessaly AI", "1.0.0-rc.1+abc", true);
  // Stops the test before the third submenu is read below, which would be out of range if the flag
  // added nothing.
  ASSERT_EQ(developer.submenus.size(), 3u);
  EXPECT_EQ(describe(developer)[2], "开发: 打开或关闭开发工具 #toggle-devtools [CmdOrCtrl+P]");
  // A version with a pre-release and a build part has to come through unchanged.
  EXPECT_EQ(developer.version, "1.0.0-rc.1+abc");

  // No configured product name: the fixed one.
  const auto unnamed = menus::application_menu("", "1.0.0", false);
  // The fallback has to reach both places that carry the name, the submenu title and the text of
  // its about item.
  EXPECT_EQ(unnamed.submenus[0].title, "Tessaly AI");
  EXPECT_EQ(unnamed.submenus[0].items[0].title, "关于 Tessaly AI");
}

TEST(ApplicationMenu, DevtoolsOnlyForTheWholeArgumentAnywhere) {
  struct Case {
    std::vector<std::string> argv;
    bool wanted;
  };
  // "--devtools=1" and "--open-devtools" both contain the word, so a prefix or substring search
  // would wrongly accept them; the upper-case row rules out ignoring case.
  const Case cases[] = {
      {{"quorvaneai"}, false},
      {{"quorvaneai", "--devtools"}, true},
      {{"quorvaneai", "quorvane://bridge/open", "--devtools"}, true},
      {{"--devtools"}, true},  // the program's own path counts too
      {{"quorvaneai", "--devtools=1"}, false},
      {{"quorvaneai", "--open-devtools"}, false},
      {{"quorvaneai", "--DEVTOOLS"}, false},
  };
  // The last argument labels a failure, so a row needs at least one argument for back() to be
  // valid.
  for (const auto& c : cases) EXPECT_EQ(menus::wants_devtools(c.argv), c.wanted) << c.argv.back();
}

TEST(ApplicationMenu, AcceleratorsInGtkNotation) {
  // CmdOrCtrl turns into <Primary> and the key into lower case, so "CmdOrCtrl+W" gives
  // "<Primary>w".
  EXPECT_EQ(menus::gtk_accelerator("CmdOrCtrl+W"), "<Primary>w");
  EXPECT_EQ(menus::gtk_accelerator("CmdOrCtrl+Q"), "<Primary>q");
  EXPECT_EQ(menus::gtk_accelerator("CmdOrCtrl+P"), "<Primary>p");
  // Input that is not CmdOrCtrl plus a key gives an empty string and no partial accelerator: the
  // second line lacks the key, the third has another modifier.
  EXPECT_EQ(menus::gtk_accelerator(""), "");
  EXPECT_EQ(menus::gtk_accelerator("CmdOrCtrl+"), "");
  EXPECT_EQ(menus::gtk_accelerator("Alt+W"), "");
}

TEST(ContextMenu, BuiltPerRequestFromCopyAndPaste) {
  struct Case {
    bool copy, paste;
    std::vector<std::string> shown;  // empty: nothing shown
  };
  const Case cases[] = {
      {false, false, {}},
      {true, false, {"popup_menu 复制"}},
      {false, true, {"popup_menu 粘贴"}},
      {true, true, {"popup_menu 复制,粘贴"}},
  };
  for (const auto& c : cases) {
    // A new window for each row, so its log holds this row's call alone.
    test_support::FakeWindow window;
    // Showing nothing is a success as well: with neither copy nor paste the status is good and the
    // log stays empty.
    ASSERT_TRUE(menus::popup(window, c.copy, c.paste));
    EXPECT_EQ(window.log, c.shown);
  }
  test_support::FakeWindow window;
  // Makes the fake refuse the call, to check that popup hands the window's error on to its caller.
  window.fail_on = "popup_menu";
  EXPECT_EQ(menus::popup(window, true, false).error(), "popup_menu failed");
  const auto both = menus::context_menu(true, true);
  ASSERT_EQ(both.size(), 2u);
  // Copy comes before paste, the same order as in the joined text above.
  EXPECT_EQ(both[0].item, desktop::ContextItem::copy);
  EXPECT_EQ(both[1].item, desktop::ContextItem::paste);
}

TEST(MediaPermission, OnlyTheAppPageGetsWhatItAskedFor) {
  struct Case {
    const char* name;
    // The rows fill both structs by position, and the orders differ: a request is page,
    // microphone, camera, screen, while the grants are camera, then microphone. Swapping them
    // would still compile.
    desktop::MediaRequest request;
    desktop::MediaGrants grants;
    bool granted;
  };
  const std::string page = "qvxapp://localhost/index.html";
  // A request is granted whole or not at all: microphone and camera with one flag set is refused.
  // Asking for the screen refuses the camera too, even with both flags set. The page must match
  // the origin including the slash after the host, which is why "localhost.example" and the origin
  // without a slash fail.
  const Case cases[] = {
      {"camera before requestPermission", {page, false, true, false}, {false, false}, false},
      {"camera after", {page, false, true, false}, {true, false}, true},
      {"microphone with only the camera flag", {page, true, false, false}, {true, false}, false},
      {"microphone after", {page, true, false, false}, {false, true}, true},
      {"both with one flag", {page, true, true, false}, {false, true}, false},
      {"both with both", {page, true, true, false}, {true, true}, true},
      {"screen is never granted", {page, false, false, true}, {true, true}, false},
      {"screen and camera", {page, false, true, true}, {true, true}, false},
      {"nothing asked", {page, false, false, false}, {true, true}, false},
      {"another origin", {"https://example.com/", true, true, false}, {true, true}, false},
      {"a look-alike host",
       {"qvxapp://localhost.example/index.html", false, true, false},
       {true, true},
       false},
      {"the bare origin", {"qvxapp://localhost", false, true, false}, {true, true}, false},
      {"no page", {"", false, true, false}, {true, true}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(desktop::grant_user_media(c.request, c.grants), c.granted) << c.name;
  }
}

}  // namespace
