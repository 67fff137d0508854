// The chat on a full disk: HOME and the XDG folders lie on a small tmpfs of their own
// (tests/private-mounts.sh --home-disk), which the test fills. Sending a message then shows the
// storage error, the page stays usable, what was stored stays whole, and once there is room
// again the next message is stored and the error is taken down.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <boost/json/value_from.hpp>

#include "../support/time_scale.hpp"
#include "dev_service.hpp"
#include "page_fixture.hpp"
#include "storage/sqlite.hpp"
#include "storage_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using page_test::click;
using page_test::fill;
using page_test::js_string;
using page_test::page;

// The texts of the stored messages, in order, and the database's own check.
struct Stored {
  std::vector<std::string> texts;
  std::string integrity;
};

Stored read_database(const fs::path& file) {
  Stored stored;
  auto connection = storage::sqlite::Connection::open(file, SQLITE_OPEN_READONLY);
  if (!connection) return stored;
  connection->set_busy_timeout(5000);
  if (auto statement = connection->prepare("SELECT data FROM messages ORDER BY id")) {
    while (true) {
      auto row = statement->step();
      if (!row || !*row) break;
      const json::value data = json::parse(statement->column_text(0));
      stored.texts.push_back(std::string(data.at("text").as_string()));
    }
  }
  if (auto statement = connection->prepare("PRAGMA integrity_check")) {
    if (auto row = statement->step(); row && *row) stored.integrity = statement->column_text(0);
  }
  return stored;
}

// Fills the small disk the HOME lies on; empty() gives the room back.
class Filler {
 public:
  explicit Filler(const fs::path& disk) : file_(disk / ".filler") {}
  ~Filler() { empty(); }
  bool fill() {
    const int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    std::vector<char> block(1 << 16, 'f');
    bool full = false;
    for (;;) {
      const ssize_t n = ::write(fd, block.data(), block.size());
      if (n > 0 || (n < 0 && errno == EINTR)) continue;
      full = n < 0 && errno == ENOSPC;
      break;
    }
    while (::write(fd, "f", 1) == 1) {
    }
    ::close(fd);
    return full;
  }
  void empty() { ::unlink(file_.c_str()); }

 private:
  fs::path file_;
};

// Types `text` and sends it, then waits until the page shows it. Each step is confirmed by what
// the page shows, never by the answer of the script that did it.
void send(const std::string& text) {
  const std::string composer = "document.querySelector('[data-testid=\"composer\"]')";
  ASSERT_TRUE(page().wait_for("(() => { if (" + composer + ".value !== " + js_string(text) + ") { " +
                              fill("[data-testid=\"composer\"]", text) + " } return " + composer +
                              ".value === " + js_string(text) + "; })()"));
  ASSERT_TRUE(page().wait_for("document.querySelector('[data-action=\"send\"]')?.disabled === false"));
  (void)page().evaluate(click("[data-action=\"send\"]"));
  ASSERT_TRUE(page().wait_for("document.querySelector('[data-testid=\"messages\"]')?.textContent.includes(" +
                              js_string(text) + ")"));
}

// The page is back to taking a message, and the last reply holds the service's answer.
void wait_for_reply(size_t replies) {
  ASSERT_TRUE(page().wait_for("document.querySelector('[data-action=\"send\"]') !== null && "
                              "document.querySelectorAll('[data-role=\"assistant\"]').length === " +
                                  std::to_string(replies) +
                                  " && [...document.querySelectorAll('[data-role=\"assistant\"]')].pop()"
                                  ".textContent.includes('Done.')",
                              30s))
      << *page().evaluate("return document.querySelector('[data-testid=\"messages\"]')?.textContent;");
}

// The web process lives through it too: the graphics driver's shader cache, mapped from the full
// disk, used to stop it with SIGBUS at the first new shader (a blank window that answered no
// script).
TEST(FullDiskChat, ASendOnAFullDiskShowsTheErrorKeepsTheHistoryAndWorksOnceThereIsRoom) {
  const char* disk = std::getenv("QVX_HOME_DISK");
  if (disk == nullptr) GTEST_SKIP() << "needs the small disk of tests/private-mounts.sh --home-disk (root)";
  page_test::DevService service;
  ASSERT_TRUE(service.running()) << "the development service did not start (node on PATH?)";
  ASSERT_NO_FATAL_FAILURE(page_test::open_chat_signed_out(service));
  ASSERT_TRUE(page().evaluate(click("[data-action=\"open-sign-in\"]")));
  ASSERT_TRUE(page().wait_for("document.querySelector('[data-testid=\"sign-in\"]') !== null"));
  ASSERT_TRUE(page().evaluate(fill("[data-testid=\"sign-in\"] input[name=\"email\"]", "full@example.test") +
                              fill("[data-testid=\"sign-in\"] input[name=\"code\"]", "123456") +
                              click("[data-action=\"sign-in\"]")));
  ASSERT_TRUE(page().wait_for("document.querySelector('[data-testid=\"signed-in-user\"]') !== null"));

  ASSERT_NO_FATAL_FAILURE(send("stored before the disk filled"));
  ASSERT_NO_FATAL_FAILURE(wait_for_reply(1));
  std::optional<fs::path> database;
  Stored before;
  ASSERT_TRUE(test_support::wait_until([&] {
    database = page_test::find_database(page().home());
    if (!database) return false;
    before = read_database(*database);
    return before.texts.size() == 2 && before.texts[1].ends_with("Done.");
  }, 20s));

  Filler filler{fs::path(disk)};
  ASSERT_TRUE(filler.fill());
  ASSERT_NO_FATAL_FAILURE(send("sent on a full disk"));
  // The user sees why the message was not kept.
  const bool bannered = page().wait_for("document.getElementById('desktop-storage-error') !== null", 30s);
  ASSERT_EQ(page().web_process_ends(), 0) << "the web process died on the full disk";
  ASSERT_TRUE(bannered) << page()
                               .evaluate("return [performance.timeOrigin, document.body.textContent];")
                               .value_or("(the page did not answer)");
  const std::string banner = *page().evaluate("return document.getElementById('desktop-storage-error').textContent;");
  EXPECT_TRUE(banner.find("full") != std::string::npos || banner.find("os error 28") != std::string::npos ||
              banner.find("空间") != std::string::npos)
      << banner;
  // The page still takes input.
  ASSERT_TRUE(page().wait_for("document.querySelector('[data-action=\"send\"]') !== null", 30s))
      << *page().evaluate("return [!!document.querySelector('[data-action=\"stop\"]'), "
                          "document.querySelector('[data-testid=\"messages\"]')?.textContent, "
                          "document.getElementById('desktop-storage-error')?.textContent];")
      << "\n"
      << *page().evaluate("return await (await fetch(" + js_string(service.url() + "/__dev/requests") +
                          ")).json();");
  EXPECT_TRUE(page().wait_for("(() => { " + fill("[data-testid=\"composer\"]", "still typing") +
                              " return document.querySelector('[data-action=\"send\"]')?.disabled === false; })()"));
  // What was stored before is whole.
  const Stored during = read_database(*database);
  EXPECT_EQ(during.integrity, "ok");
  ASSERT_GE(during.texts.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(during.texts.begin(), during.texts.begin() + 2), before.texts);

  // Room again: the next message is stored.
  filler.empty();
  ASSERT_NO_FATAL_FAILURE(send("stored once there was room"));
  Stored after;
  EXPECT_TRUE(test_support::wait_until([&] {
    after = read_database(*database);
    return !after.texts.empty() && after.texts.back().ends_with("Done.") &&
           std::find(after.texts.begin(), after.texts.end(), "stored once there was room") != after.texts.end();
  }, 30s)) << json::serialize(json::value_from(after.texts)) << "\n"
           << *page().evaluate("return [document.getElementById('desktop-storage-error')?.textContent, "
                               "document.querySelector('[data-testid=\"messages\"]')?.textContent];")
           << "\n"
           << *page().evaluate(std::string(page_test::kImportStorage) +
                               "try { await storage.chatStorage.setSession({ id: 'probe', title: 'probe', time: "
                               "'2024-01-01 00:00:00' }); return 'direct write ok'; } catch (e) { return String(e); }");
  // Saving works again, so the banner is taken down.
  EXPECT_TRUE(page().wait_for("document.getElementById('desktop-storage-error') === null", 30s))
      << *page().evaluate("return document.getElementById('desktop-storage-error')?.textContent;");
  EXPECT_EQ(after.integrity, "ok");
  ASSERT_GE(after.texts.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(after.texts.begin(), after.texts.begin() + 2), before.texts);
  EXPECT_EQ(page().web_process_ends(), 0);
}

}  // namespace
