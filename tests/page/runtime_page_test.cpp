// The runtime client and the projects root in the application's own web view: the page's
// calls cross the bridge and IPC to the real host, whose folder dialog is answered here.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "page_fixture.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using page_test::click;
using page_test::evaluate_json;
using page_test::js_string;
using page_test::page;
using page_test::read_file;

constexpr std::string_view kFolderDialogTitle = "选择项目保存位置";
constexpr std::string_view kSetup = "document.querySelector('[data-testid=\"project-directory-setup\"]')";
constexpr std::string_view kCardPath = "document.querySelector('[data-testid=\"project-directory-path\"]')";

// Boots `project` with the page's own runtime client (the module the page ships as
// assets/runtime.js) and keeps the outcome in window.__qvxBoot and the runtime in
// window.__qvxRuntime.
std::string boot_script(std::string_view project) {
  return "const runtime = await import(new URL('./assets/runtime.js', location.href).href);"
         "window.__qvxBoot = runtime.ProjectRuntime.boot(" + js_string(project) + ", 'Demo').then("
         "  (r) => { window.__qvxRuntime = r; return { session: r.session }; },"
         "  (e) => ({ error: e.message }));";
}

fs::path projects_json() { return page().config_directory() / "projects.json"; }

// The folder the application recorded as the projects root.
std::string recorded_root() {
  auto config = json::parse(read_file(projects_json()));
  return std::string(config.at("directory").as_string());
}

TEST(ProjectsRootSetup, ARootChosenInTheSetupDialogLetsTheBootGoOnAndTheSettingsCardShowsIt) {
  fs::remove(projects_json());
  const fs::path root = page().home() / "Projects";
  fs::create_directories(root);
  ASSERT_TRUE(page().open("#/", "chat"));
  const std::size_t dialogs_before = page().file_dialogs().shown_count();

  ASSERT_TRUE(page().evaluate(boot_script("project-one")));
  ASSERT_TRUE(page().wait_for(std::string(kSetup) + " !== null")) << "the setup dialog did not appear";
  EXPECT_EQ(*page().evaluate("return document.activeElement?.dataset.action;"), "\"choose\"");
  EXPECT_EQ(*page().evaluate("return getComputedStyle(" + std::string(kSetup) + ").zIndex;"), "\"2147483647\"");

  // The host's folder dialog cancelled: the setup dialog stays, ready to be used again.
  ASSERT_TRUE(page().evaluate(click("[data-action=\"choose\"]")));
  const auto cancelled = page().file_dialogs().answer(desktop::FileChoice(std::optional<std::string>()));
  EXPECT_EQ(cancelled.dialog.title, kFolderDialogTitle);
  EXPECT_EQ(cancelled.dialog.kind, desktop::FileDialogKind::pick_folder);
  EXPECT_TRUE(cancelled.on_main);
  ASSERT_TRUE(page().wait_for("!document.querySelector('[data-action=\"choose\"]').disabled"));
  EXPECT_EQ(*page().evaluate("return " + std::string(kSetup) + " !== null;"), "true");
  EXPECT_FALSE(fs::exists(projects_json()));

  // A folder chosen: the root is recorded and the boot goes on into the project's folder.
  ASSERT_TRUE(page().evaluate(click("[data-action=\"choose\"]")));
  const auto chosen = page().file_dialogs().answer(desktop::FileChoice(std::optional<std::string>(root.string())));
  EXPECT_EQ(chosen.dialog.title, kFolderDialogTitle);
  const json::value booted = evaluate_json("return await window.__qvxBoot;", 120s);
  ASSERT_TRUE(booted.is_object()) << json::serialize(booted);
  ASSERT_FALSE(booted.as_object().contains("error")) << json::serialize(booted);
  EXPECT_EQ(*page().evaluate("return " + std::string(kSetup) + " === null;"), "true");
  EXPECT_EQ(page().file_dialogs().shown_count(), dialogs_before + 2);
  EXPECT_EQ(recorded_root(), fs::canonical(root).string());
  ASSERT_TRUE(page().evaluate("await window.__qvxRuntime.fs.writeFile('hello.txt', 'from the page');"));
  std::optional<fs::path> folder;
  for (const auto& entry : fs::directory_iterator(root)) {
    if (entry.is_directory() && entry.path().filename().string().starts_with("Demo--")) folder = entry.path();
  }
  ASSERT_TRUE(folder.has_value()) << "no project folder under " << root;
  EXPECT_EQ(read_file(*folder / "hello.txt"), "from the page");

  // The settings card shows the new root (IPC, not the bridge).
  ASSERT_TRUE(page().open("#/settings", "settings"));
  EXPECT_TRUE(page().wait_for(std::string(kCardPath) + "?.textContent === " + js_string(fs::canonical(root).string())))
      << *page().evaluate("return " + std::string(kCardPath) + "?.textContent;");
  // The window's page speaks English under the test (the fixture's locale).
  EXPECT_EQ(*page().evaluate("return document.querySelector('[data-action=\"change\"]').textContent.trim();"),
            "\"Change\"");
}

TEST(ProjectsRootCard, ChangingTheRootWaitsForOpenProjectsAndThenMovesThem) {
  const fs::path old_root = page().home() / "OldProjects";
  const fs::path new_root = page().home() / "NewProjects";
  fs::create_directories(old_root);
  fs::create_directories(new_root);
  fs::create_directories(projects_json().parent_path());
  std::ofstream(projects_json()) << json::serialize(json::object{{"default", false}, {"directory", old_root.string()}});
  ASSERT_TRUE(page().open("#/", "chat"));

  ASSERT_TRUE(page().evaluate(boot_script("project-two")));
  const json::value booted = evaluate_json("return await window.__qvxBoot;", 120s);
  ASSERT_TRUE(booted.is_object() && !booted.as_object().contains("error")) << json::serialize(booted);
  ASSERT_TRUE(page().evaluate("await window.__qvxRuntime.fs.writeFile('/workspace/src/main.txt', 'kept');"));

  // The same document goes to the settings: the project stays open, so the host refuses.
  ASSERT_TRUE(page().evaluate("location.hash = '#/settings';"));
  ASSERT_TRUE(page().wait_for(std::string(kCardPath) + "?.textContent === " + js_string(old_root.string())));
  const std::size_t dialogs_before = page().file_dialogs().shown_count();
  ASSERT_TRUE(page().evaluate(click("[data-action=\"change\"]")));
  EXPECT_TRUE(page().wait_for(
      "[...document.querySelectorAll('[data-testid=\"toast\"]')].some((t) => t.dataset.kind === 'error' && "
      "t.textContent.includes('请先关闭所有代码项目，再更改项目根目录'))"));
  EXPECT_EQ(page().file_dialogs().shown_count(), dialogs_before);

  // Closed, the project moves with the root.
  ASSERT_TRUE(page().evaluate("await window.__qvxRuntime.teardown();"));
  ASSERT_TRUE(page().evaluate(click("[data-action=\"change\"]")));
  const auto shown = page().file_dialogs().answer(desktop::FileChoice(std::optional<std::string>(new_root.string())));
  EXPECT_EQ(shown.dialog.title, kFolderDialogTitle);
  EXPECT_TRUE(page().wait_for(std::string(kCardPath) + "?.textContent === " + js_string(fs::canonical(new_root).string()), 60s));
  EXPECT_TRUE(page().wait_for(
      "[...document.querySelectorAll('[data-testid=\"toast\"]')].some((t) => t.dataset.kind === 'success' && "
      "t.textContent.includes('Project folder updated'))"));
  EXPECT_EQ(recorded_root(), fs::canonical(new_root).string());
  std::optional<fs::path> moved;
  for (const auto& entry : fs::directory_iterator(new_root)) {
    if (entry.is_directory() && entry.path().filename().string().starts_with("Demo--")) moved = entry.path();
  }
  ASSERT_TRUE(moved.has_value()) << "the project did not move to " << new_root;
  EXPECT_EQ(read_file(*moved / "src/main.txt"), "kept");
}

}  // namespace
