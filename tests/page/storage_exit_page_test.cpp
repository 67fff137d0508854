// The exit flush in the application's own web view: desktop_call "quit" while writes are still
// queued in the page ends the application only after they reached the host's SQLite file.
// It ends the application, so it is a suite of its own.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "page_fixture.hpp"
#include "storage_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using page_test::count_rows;
using page_test::kImportStorage;
using page_test::page;

constexpr int kMessages = 3000;

// True once the main loop has ended (the page answers that it is gone).
bool wait_for_loop_end(std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    auto answer = page().evaluate("return 1;", 2s);
    if (!answer && answer.error() == "the main loop has ended") return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

TEST(StorageExit, WritesQueuedWhenQuitIsCalledAreInTheDatabaseFileOnceTheApplicationHasExited) {
  ASSERT_TRUE(page().open("#/skills", "skills"));
  const auto answer = page().evaluate(std::string(kImportStorage) + R"JS(
    const { database } = await storage.getStorageInfo();
    void storage.chatStorage.addSession({ id: 'exit-session', title: 'exit', time: '2024-01-01 00:00:00' });
    for (let i = 0; i < )JS" + std::to_string(kMessages) + R"JS(; i++) {
      void storage.chatStorage.addMessage({ id: String(100000 + i) + '-' + i, session_id: 'exit-session', text: 'line ' + i });
    }
    window.__QVX_INTERNALS__.invoke('desktop_call', { name: 'quit', data: {} });
    return database;
  )JS");
  ASSERT_TRUE(answer) << answer.error();
  const fs::path database(std::string(json::parse(*answer).as_string()));

  ASSERT_TRUE(wait_for_loop_end(30s)) << "the application did not exit";
  EXPECT_EQ(count_rows(database, "sessions"), 1);
  EXPECT_EQ(count_rows(database, "messages"), kMessages);
}

}  // namespace
