// The in-app update in the application's own web view against the development service: the
// version check offers a .deb, the page downloads it from the service's HTTPS server (trusted
// through the service's test authority) with visible progress, opens it through installAPP and
// the application exits. It ends the application, so it is a suite of its own.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "dev_service.hpp"
#include "page_fixture.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using page_test::js_string;
using page_test::page;

constexpr std::string_view kInstaller = "quorvaneai_9.9.9_amd64.deb";
constexpr std::size_t kInstallerSize = 262144;
// The overlay's heading while it downloads (the window's page speaks English under the test).
constexpr std::string_view kDownloading = "Downloading the update; keep the application open";

TEST(UpdatePage, TheOfferedInstallerDownloadsOverHttpsWithProgressOpensAndTheApplicationExits) {
  page_test::DevService service("update");
  ASSERT_TRUE(service.running()) << "node is needed for the development service";

  const auto ca = page().evaluate("return (await (await fetch(" + js_string(service.url() + "/__update/ca") +
                                  ")).json()).caFile;");
  ASSERT_TRUE(ca) << ca.error();
  page().app().updates.ca_file = std::string(json::parse(*ca).as_string());

  std::mutex lock;
  std::vector<std::string> opened;
  page().app().open_uri = [&](const std::string& uri) -> common::Status {
    std::lock_guard guard(lock);
    opened.push_back(uri);
    return {};
  };

  ASSERT_TRUE(page().evaluate("localStorage.setItem('app_service_url', " + js_string(service.api_base()) + ");"));
  ASSERT_TRUE(page().open("#/skills", "skills"));
  const std::string dialog = "document.querySelector('[data-testid=\"update-dialog\"]')";
  ASSERT_TRUE(page().wait_for(dialog + "?.textContent.includes('A new version is available')"));
  const auto text = page().evaluate("return " + dialog + ".textContent;");
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("Update now"), std::string::npos);
  EXPECT_NE(text->find("Not now"), std::string::npos);

  // What the overlay shows, recorded in the page on every change.
  ASSERT_TRUE(page().evaluate(R"JS(
    window.__updateSeen = [];
    new MutationObserver(() => {
      const overlay = document.querySelector('[data-testid="update-overlay"]');
      if (!overlay) return;
      const seen = [
        overlay.querySelector('[data-testid="update-heading"]')?.textContent.trim(),
        overlay.querySelector('[data-testid="update-percentage"]')?.textContent.trim(),
        overlay.querySelector('[data-testid="update-size"]')?.textContent.trim() ?? '',
      ].join('|');
      if (window.__updateSeen.at(-1) !== seen) window.__updateSeen.push(seen);
    }).observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
    document.querySelector('[data-action="update-yes"]').click();
  )JS"));

  // The application exits once the installer was opened; keep the last view of the overlay.
  std::vector<std::string> seen;
  bool ended = false;
  for (auto end = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < end;) {
    auto answer = page().evaluate("return window.__updateSeen;", 2s);
    if (!answer) {
      ended = answer.error() == "the main loop has ended";
      if (ended) break;
    } else {
      seen.clear();
      const json::value list = json::parse(*answer);
      for (const auto& item : list.as_array()) seen.emplace_back(item.as_string());
    }
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(ended) << "the application did not exit";

  std::string shown;
  for (const auto& line : seen) shown += line + "\n";
  ASSERT_FALSE(seen.empty());
  bool partial = false;
  bool hundred_before_finished = false;
  for (const auto& line : seen) {
    if (line.starts_with(std::string(kDownloading) + "|") && !line.contains("|0%|") && !line.contains("|100%")) partial = true;
    if (line.starts_with(std::string(kDownloading) + "|100%")) hundred_before_finished = true;
  }
  EXPECT_TRUE(partial) << "no progress between 0 and 100 %:\n" << shown;
  EXPECT_FALSE(hundred_before_finished) << shown;
  // The application may end between two reads of the page, so the last view read can still be
  // a download step; whatever was read of the end is the finished view with the full size.
  const bool finished_seen = seen.back().starts_with("Downloaded; opening the installer|100%|256.0 KB / 256.0 KB") ||
                             seen.back().starts_with("Installer opened|100%|256.0 KB / 256.0 KB");
  EXPECT_TRUE(finished_seen || seen.back().starts_with(std::string(kDownloading) + "|")) << shown;

  fs::path installer;
  for (const auto& entry : fs::recursive_directory_iterator(page().home(), fs::directory_options::skip_permission_denied)) {
    if (entry.path().filename() == kInstaller) installer = entry.path();
  }
  ASSERT_FALSE(installer.empty()) << "no installer under the HOME";
  EXPECT_EQ(installer.parent_path().filename(), "updates");
  EXPECT_EQ(fs::file_size(installer), kInstallerSize);
  std::ifstream in(installer, std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(in), {}};
  bool pattern = bytes.size() == kInstallerSize;
  for (std::size_t i = 0; pattern && i < bytes.size(); ++i) {
    pattern = static_cast<unsigned char>(bytes[i]) == ((i * 7 + 3) & 0xff);
  }
  EXPECT_TRUE(pattern) << "the installer's bytes differ from the served ones";

  std::lock_guard guard(lock);
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0], "file://" + fs::canonical(installer).string());
}

}  // namespace
