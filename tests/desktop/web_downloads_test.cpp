// The web view's downloads without a display: the private folder, the names offered, what a
// finished, failed or unknown download does, saves through a fake dialog on a fake main
// thread, and the copy that never damages the file it replaces.
#include "desktop/web_downloads.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "../support/fake_file_chooser.hpp"
#include "../support/main_thread.hpp"
#include "../support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void write_file(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::vector<std::string> entries(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec))
    out.push_back(entry.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(OfferedName, LastComponentOrDownload) {
  const std::pair<std::string, std::string> cases[] = {
      {"report.pdf", "report.pdf"},
      {"/home/user/Downloads/report.pdf", "report.pdf"},
      {"报告 2024.xlsx", "报告 2024.xlsx"},
      {"", "download"},
      {"/home/user/Downloads/", "download"},
      {"..", "download"},
      {"a/.", "download"},
      {"bad\xff.bin", "download"},
  };
  for (const auto& [proposed, offered] : cases)
    EXPECT_EQ(desktop::offered_name(proposed), offered) << proposed;
}

TEST(CopyReplacing, ReplacesWholeOrLeavesTheTargetAsItWas) {
  test_support::TempDir dir;
  write_file(dir / "download", "new content");
  write_file(dir / "target.txt", "old content");
  ASSERT_TRUE(desktop::copy_replacing(dir / "download", dir / "target.txt"));
  EXPECT_EQ(read_file(dir / "target.txt"), "new content");
  EXPECT_EQ(read_file(dir / "download"), "new content");

  // A copy that fails half-way (the source cannot be read) and one whose rename fails (a
  // folder holds the name): the target stays, and no partial file is left beside it.
  fs::create_directory(dir / "unreadable");
  const auto failed = desktop::copy_replacing(dir / "unreadable", dir / "target.txt");
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("os error"), std::string::npos) << failed.error();
  EXPECT_EQ(read_file(dir / "target.txt"), "new content");
  fs::create_directories(dir / "taken" / "inside");
  EXPECT_FALSE(desktop::copy_replacing(dir / "download", dir / "taken"));
  EXPECT_TRUE(fs::is_directory(dir / "taken" / "inside"));
  EXPECT_EQ(entries(dir.path()),
            (std::vector<std::string>{"download", "taken", "target.txt", "unreadable"}));
  // A missing source fails before anything is created.
  EXPECT_EQ(desktop::copy_replacing(dir / "missing", dir / "target.txt"),
            common::Status(common::fail("No such file or directory (os error 2)")));
}

class Downloads : public testing::Test {
 protected:
  std::shared_ptr<desktop::WebDownloads> make(fs::path folder, bool with_chooser = true) {
    return desktop::WebDownloads::create(
        {.folder = std::move(folder),
         .chooser =
             [this, with_chooser] {
               return with_chooser ? static_cast<desktop::FileChooser*>(&chooser_) : nullptr;
             },
         .report =
             [this](const std::string& line) {
               std::lock_guard lock(mutex_);
               reports_.push_back(line);
             }});
  }
  std::vector<std::string> reports() {
    std::lock_guard lock(mutex_);
    return reports_;
  }
  // Waits until no save is running.
  static void settle(desktop::WebDownloads& downloads) {
    for (int i = 0; i < 400 && downloads.saving() > 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(downloads.saving(), 0u);
  }

  test_support::TempDir dir_;
  test_support::FakeMainThread main_thread_;
  test_support::FakeFileChooser chooser_;
  std::mutex mutex_;
  std::vector<std::string> reports_;
};

TEST_F(Downloads, ThePrivateFolderIsClearedAndKeptPrivate) {
  const fs::path folder = dir_ / "cache" / "web-downloads";
  fs::create_directories(folder / "left-over-folder");
  write_file(folder / "left-over", "from a run that ended mid-download");
  ::chmod(folder.c_str(), 0755);
  auto downloads = make(folder);
  ASSERT_TRUE(downloads->clear());
  EXPECT_TRUE(entries(folder).empty());
  struct stat info {};
  ASSERT_EQ(::stat(folder.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  // Files are named by a UUID only, whatever the server proposed.
  const auto file = downloads->requested(1, "../../etc/passwd");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->parent_path(), folder);
  EXPECT_EQ(file->filename().string().size(), 36u);
  EXPECT_EQ(downloads->pending(), 1u);

  // A place where the folder cannot be: refused and reported.
  write_file(dir_ / "a-file", "");
  auto nowhere = make(dir_ / "a-file" / "web-downloads");
  EXPECT_EQ(nowhere->requested(2, "x.bin"), std::nullopt);
  auto unset = make({});
  EXPECT_EQ(unset->requested(3, "x.bin"), std::nullopt);
  EXPECT_EQ(reports(),
            (std::vector<std::string>{"无法记录 WebView 下载任务", "无法记录 WebView 下载任务"}));
}

TEST_F(Downloads, FinishedFailedUnknownAndSaveFailures) {
  const fs::path folder = dir_ / "web-downloads";
  auto downloads = make(folder);
  ASSERT_TRUE(downloads->clear());

  // Unknown ids change nothing.
  downloads->finished(99, true);
  downloads->finished(99, false);
  EXPECT_EQ(chooser_.shown_count(), 0u);

  // A failed download: its file goes, no dialog.
  const auto failed = downloads->requested(1, "a.bin");
  write_file(*failed, "part");
  downloads->finished(1, false);
  EXPECT_TRUE(entries(folder).empty());
  EXPECT_EQ(downloads->pending(), 0u);
  EXPECT_EQ(chooser_.shown_count(), 0u);

  // A finished one: the dialog proposes its name; the chosen file gets its content.
  const auto done = downloads->requested(2, "/tmp/suggested/report.pdf");
  write_file(*done, "%PDF");
  downloads->finished(2, true);
  downloads->finished(2, true);  // a second finish of the same download does nothing
  const auto shown =
      chooser_.answer_within(std::optional<std::string>((dir_ / "report.pdf").string()), 10s);
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->dialog.suggested_name, "report.pdf");
  EXPECT_TRUE(shown->on_main);
  settle(*downloads);
  EXPECT_EQ(read_file(dir_ / "report.pdf"), "%PDF");
  EXPECT_TRUE(entries(folder).empty());

  // A save that fails is reported; the chosen file keeps what it had.
  const auto second = downloads->requested(3, "report.pdf");
  write_file(*second, "newer");
  fs::create_directories(dir_ / "a-folder");
  downloads->finished(3, true);
  ASSERT_TRUE(
      chooser_.answer_within(std::optional<std::string>((dir_ / "a-folder").string()), 10s));
  settle(*downloads);
  ASSERT_EQ(reports().size(), 1u);
  EXPECT_TRUE(reports()[0].starts_with("保存 WebView 下载失败：")) << reports()[0];
  EXPECT_TRUE(fs::is_directory(dir_ / "a-folder"));
  EXPECT_TRUE(entries(folder).empty());

  // Without file dialogs the save fails the same way.
  auto headless = make(folder, false);
  const auto third = headless->requested(4, "x.bin");
  write_file(*third, "x");
  headless->finished(4, true);
  settle(*headless);
  EXPECT_EQ(reports().back(), "保存 WebView 下载失败：无法显示保存对话框");
  EXPECT_TRUE(entries(folder).empty());
}

}  // namespace
