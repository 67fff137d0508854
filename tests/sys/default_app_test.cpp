// Opening with the default application, against a handler registered for this test only.
#include "sys/default_app.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "../host_environment/fixtures.hpp"

namespace {

namespace fs = std::filesystem;
using env_test::TempDir;

// Registers a desktop entry as the default for folders and for the scheme "qvx-test" in
// private XDG folders; the handler writes what it was given to "opened". GIO reads these
// folders once per process, so the process keeps one.
class DefaultApp : public testing::Test {
 protected:
  static const TempDir& folder() {
    static const TempDir dir;
    [[maybe_unused]] static const bool prepared = (prepare(dir), true);
    return dir;
  }

  static void prepare(const TempDir& dir) {
    for (const char* name :
         {"DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "WAYLAND_DISPLAY", "XDG_CURRENT_DESKTOP"}) {
      ::unsetenv(name);
    }
    ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    ::setenv("XDG_DATA_DIRS", (dir / "no-data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
    ::setenv("XDG_CONFIG_DIRS", (dir / "no-config").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (dir / "run").c_str(), 1);
    fs::create_directories(dir / "run");
    const auto handler =
        env_test::script(dir / "handler", "printf '%s' \"$1\" > '" + (dir / "opened.tmp").string() +
                                              "'\nmv '" + (dir / "opened.tmp").string() + "' '" +
                                              (dir / "opened").string() + "'");
    env_test::write_file(
        dir / "data/applications/qvx-test-opener.desktop",
        "[Desktop Entry]\nType=Application\nName=Opener\nExec=" + handler.string() +
            " %u\nMimeType=inode/directory;x-scheme-handler/qvx-test;\n");
    env_test::write_file(dir / "config/mimeapps.list",
                         "[Default Applications]\ninode/directory=qvx-test-opener.desktop\n"
                         "x-scheme-handler/qvx-test=qvx-test-opener.desktop\n");
  }

  void SetUp() override { fs::remove(opened()); }

  fs::path opened() const { return dir / "opened"; }

  // What the handler was started with; empty when it did not run within ten seconds.
  std::string wait_opened() const {
    for (int i = 0; i < 1000 && !fs::exists(opened()); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return env_test::read_file(opened());
  }

  const TempDir& dir = folder();
};

TEST_F(DefaultApp, OpensAFolderThroughItsFileUri) {
  fs::create_directories(dir / "a folder");
  ASSERT_EQ(sys::default_app::open_path(dir / "a folder", "fallback"), common::Status());
  // The handler gets the folder's path or its file URI, as GIO finds best for it.
  const auto given = wait_opened();
  EXPECT_TRUE(given == (dir / "a folder").string() ||
              given == "file://" + (dir / "a%20folder").string())
      << given;
}

TEST_F(DefaultApp, OpensAUriWithTheHandlerOfItsScheme) {
  const auto opened_uri = sys::default_app::open_uri("qvx-test:thing", "fallback");
  ASSERT_TRUE(opened_uri) << opened_uri.error();
  EXPECT_EQ(wait_opened(), "qvx-test:thing");
}

TEST_F(DefaultApp, FailuresGiveGiosMessage) {
  const auto unknown = sys::default_app::open_uri("qvx-nothing-handles-this:x", "fallback");
  ASSERT_FALSE(unknown);
  EXPECT_FALSE(unknown.error().empty());
  EXPECT_NE(unknown.error(), "fallback");
  const auto relative = sys::default_app::open_path("relative/folder", "fallback");
  ASSERT_FALSE(relative);
  EXPECT_NE(relative.error().find("relative/folder"), std::string::npos) << relative.error();
  EXPECT_FALSE(fs::exists(opened()));
}

}  // namespace
