// The chat in the application's own web view against the development service (a Node child
// process on 127.0.0.1, port 0): the user signs in through the page's form, a turn's reply
// streams through the HTTP plug-in chunk by chunk, and both messages end up in the host's chat
// database. A service that cannot be reached is told in the user's words, each account sees
// only its own conversations, and the live panel opening under the messages keeps the last
// reply's end in view.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sqlite3.h>

#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "desktop/main_thread.hpp"
#include "dev_service.hpp"
#include "page_fixture.hpp"
#include "storage_support.hpp"
#include "storage/sqlite.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using page_test::click;
using page_test::evaluate_json;
using page_test::fill;
using page_test::js_string;
using page_test::page;

struct Stored {
  std::vector<json::value> sessions;
  std::vector<json::value> messages;
};

Stored read_database(const fs::path& file) {
  Stored stored;
  auto connection = storage::sqlite::Connection::open(file, SQLITE_OPEN_READONLY);
  if (!connection) return stored;
  connection->set_busy_timeout(5000);
  for (auto [sql, into] : {std::pair{"SELECT data FROM sessions ORDER BY id", &stored.sessions},
                           std::pair{"SELECT data FROM messages ORDER BY id", &stored.messages}}) {
    auto statement = connection->prepare(sql);
    if (!statement) continue;
    while (true) {
      auto row = statement->step();
      if (!row || !*row) break;
      into->push_back(json::parse(statement->column_text(0)));
    }
  }
  return stored;
}

TEST(ChatPage, SignedInTurnStreamsThroughTheHttpPluginAndIsStoredInTheHostDatabase) {
  page_test::DevService service;
  ASSERT_TRUE(service.running()) << "the development service did not start (node on PATH?)";

  ASSERT_NO_FATAL_FAILURE(page_test::open_chat_signed_out(service));

  // Sign in through the page's form.
  ASSERT_TRUE(page().evaluate(click("[data-action=\"open-sign-in\"]")));
  ASSERT_TRUE(page().wait_for("document.querySelector('[data-testid=\"sign-in\"]') !== null"));
  ASSERT_TRUE(page().evaluate(fill("[data-testid=\"sign-in\"] input[name=\"email\"]", "webkit@example.test") +
                              fill("[data-testid=\"sign-in\"] input[name=\"code\"]", "123456") +
                              click("[data-action=\"sign-in\"]")));
  ASSERT_TRUE(page().wait_for("document.querySelector('[data-testid=\"signed-in-user\"]')?.textContent === 'webkit@example.test'"))
      << *page().evaluate("return document.querySelector('.qvx-sign-in-error')?.textContent ?? null;");
  const json::value log = evaluate_json("return await (await fetch(" + js_string(service.url() + "/__dev/requests") + ")).json();");
  ASSERT_TRUE(log.is_array());
  const json::value* login = nullptr;
  for (const auto& entry : log.as_array()) {
    if (entry.at("route") == "user/login/email") login = &entry;
  }
  ASSERT_NE(login, nullptr);
  EXPECT_TRUE(login->at("body").at("deviceId").as_string().starts_with("LINUX_")) << json::serialize(*login);
  EXPECT_TRUE(login->at("body").at("pushRegisterId").is_null());

  // Send a turn and record every length the reply takes on screen: the page only sees the
  // reply grow when the plug-in hands the body over chunk by chunk as it arrives.
  ASSERT_TRUE(page().evaluate(
      "window.__replyLengths = [];"
      "new MutationObserver(() => {"
      "  const replies = document.querySelectorAll('[data-role=\"assistant\"] .qvx-reply');"
      "  const last = replies[replies.length - 1];"
      "  if (last) window.__replyLengths.push(last.textContent.length);"
      "}).observe(document.querySelector('[data-testid=\"messages\"]'), { subtree: true, childList: true, characterData: true });" +
      fill("[data-testid=\"composer\"]", "hello from webkit")));
  ASSERT_TRUE(page().wait_for("document.querySelector('[data-action=\"send\"]')?.disabled === false"));
  ASSERT_TRUE(page().evaluate(click("[data-action=\"send\"]")));
  ASSERT_TRUE(page().wait_for("document.querySelector('[data-action=\"stop\"]') !== null || "
                              "document.querySelector('[data-role=\"assistant\"]') !== null",
                              10s));
  ASSERT_TRUE(page().wait_for("document.querySelector('[data-action=\"send\"]') !== null && "
                              "document.querySelector('[data-role=\"assistant\"]')?.textContent.includes('Done.')",
                              30s))
      << *page().evaluate("return [document.querySelector('[data-testid=\"messages\"]')?.textContent, "
                          "[...document.querySelectorAll('.qvx-toast, [role=alert]')].map((e) => e.textContent)];");
  const json::value steps = evaluate_json("return [...new Set(window.__replyLengths)].length;");
  EXPECT_GE(steps.to_number<int>(), 5) << "the reply appeared in too few steps: it did not stream";
  EXPECT_EQ(*page().evaluate("return document.querySelectorAll('[data-role=\"assistant\"] .hljs-keyword').length > 0;"), "true");

  // Both messages and the session are in the host's database.
  const fs::path home = page().home();
  std::optional<fs::path> database;
  Stored stored;
  for (int attempt = 0; attempt < 100; ++attempt) {
    database = page_test::find_database(home);
    if (database) {
      stored = read_database(*database);
      if (stored.messages.size() == 2 && stored.messages[1].at("is_loading") == false) break;
    }
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(database.has_value()) << "no chat database under " << home;
  ASSERT_EQ(stored.sessions.size(), 1u);
  EXPECT_EQ(stored.sessions[0].at("title"), "hello from webkit");
  ASSERT_EQ(stored.messages.size(), 2u);
  const auto& question = stored.messages[0];
  const auto& answer = stored.messages[1];
  EXPECT_EQ(question.at("inversion"), true);
  EXPECT_EQ(question.at("text"), "hello from webkit");
  EXPECT_EQ(answer.at("inversion"), false);
  EXPECT_EQ(answer.at("is_loading"), false);
  EXPECT_TRUE(answer.at("text").as_string().ends_with("Done.")) << json::serialize(answer);
  EXPECT_EQ(answer.at("session_id"), stored.sessions[0].at("id"));

  // A fresh load shows the stored conversation again.
  ASSERT_TRUE(page().open("#/", "chat"));
  EXPECT_TRUE(page().wait_for("document.querySelector('[data-role=\"assistant\"]')?.textContent.includes('Done.')"));
}

// Signs in through the page's form as `email` (the dialog opened from the sign-in button).
void sign_in(const std::string& email) {
  ASSERT_TRUE(page().evaluate(click("[data-action=\"open-sign-in\"]")));
  ASSERT_TRUE(page().wait_for("document.querySelector('[data-testid=\"sign-in\"]') !== null"));
  ASSERT_TRUE(page().evaluate(fill("[data-testid=\"sign-in\"] input[name=\"email\"]", email) +
                              fill("[data-testid=\"sign-in\"] input[name=\"code\"]", "123456") +
                              click("[data-action=\"sign-in\"]")));
  ASSERT_TRUE(page().wait_for(
      "document.querySelector('[data-testid=\"signed-in-user\"]')?.textContent === " +
      js_string(email)))
      << *page().evaluate(
             "return document.querySelector('.qvx-sign-in-error')?.textContent ?? null;");
}

// The titles of the conversations the list shows.
std::string listed_titles() {
  return evaluate_json(
             "return [...document.querySelectorAll('[data-testid=\"sessions\"] "
             ".qvx-chat-session-title')].map((e) => e.textContent).join('|');")
      .as_string()
      .c_str();
}

TEST(ChatPage, AnUnreachableServiceIsToldInTheUsersWordsInTheSignInDialog) {
  // No name resolves in the test's network namespace: the plug-in fails the way an offline
  // machine or an unset address does ("Couldn't resolve host name: …").
  ASSERT_TRUE(
      page().evaluate("localStorage.setItem('app_service_url', 'http://service.invalid/api/');"
                      "localStorage.setItem('app_setting', JSON.stringify({ data: { style: { "
                      "language: 'zh-CN' } } }));"
                      "localStorage.removeItem('app_auth');"));
  ASSERT_TRUE(page().open("#/", "chat"));
  ASSERT_TRUE(page().evaluate(click("[data-action=\"open-sign-in\"]")));
  ASSERT_TRUE(page().wait_for("document.querySelector('[data-testid=\"sign-in\"]') !== null"));
  ASSERT_TRUE(page().evaluate(
      fill("[data-testid=\"sign-in\"] input[name=\"email\"]", "offline@example.test") +
      click("[data-action=\"send-code\"]")));
  ASSERT_TRUE(page().wait_for(
      "document.querySelector('[data-testid=\"sign-in\"] [role=\"alert\"]') !== null", 30s));
  const json::value shown = evaluate_json(
      "const alert = document.querySelector('[data-testid=\"sign-in\"] [role=\"alert\"]');"
      "return { visible: document.querySelector('[data-testid=\"sign-in\"]').innerText,"
      "         headline: alert.querySelector('.qvx-failure-text')?.textContent ?? '',"
      "         detail: alert.querySelector('details code')?.textContent ?? '',"
      "         open: alert.querySelector('details')?.open ?? null };");
  const std::string visible(shown.at("visible").as_string());
  EXPECT_EQ(shown.at("headline"), "无法连接服务，请检查网络或服务地址") << visible;
  EXPECT_EQ(visible.find("resolve"), std::string::npos) << visible;
  EXPECT_EQ(visible.find("Network Error"), std::string::npos) << visible;
  // The transport's own words stay within reach, folded.
  EXPECT_FALSE(shown.at("detail").as_string().empty());
  EXPECT_EQ(shown.at("open"), false);
  ASSERT_TRUE(page().evaluate(
      "document.querySelector('[data-testid=\"sign-in\"] .qvx-sign-in-close').click();"
      "localStorage.removeItem('app_setting');"));
}

TEST(ChatPage, EachAccountSeesOnlyItsOwnConversations) {
  page_test::DevService service;
  ASSERT_TRUE(service.running()) << "the development service did not start (node on PATH?)";
  ASSERT_NO_FATAL_FAILURE(page_test::open_chat_signed_out(service));
  // Whatever earlier tests left is claimed by the first account that signs in here.
  sign_in("first@example.test");
  ASSERT_TRUE(page().evaluate(fill("[data-testid=\"composer\"]", "first account's secret")));
  ASSERT_TRUE(
      page().wait_for("document.querySelector('[data-action=\"send\"]')?.disabled === false"));
  ASSERT_TRUE(page().evaluate(click("[data-action=\"send\"]")));
  ASSERT_TRUE(page().wait_for(
      "document.querySelector('[data-action=\"send\"]') !== null && "
      "document.querySelector('[data-role=\"assistant\"]')?.textContent.includes('Done.')",
      30s));

  // Signing out empties the screen.
  ASSERT_TRUE(page().evaluate(click("[data-action=\"sign-out\"]")));
  ASSERT_TRUE(
      page().wait_for("document.querySelectorAll('[data-testid=\"sessions\"] li').length === 0 && "
                      "document.querySelectorAll('[data-message]').length === 0"))
      << listed_titles();

  sign_in("second@example.test");
  ASSERT_TRUE(page().open("#/", "chat"));
  ASSERT_TRUE(
      page().wait_for("document.querySelector('[data-testid=\"signed-in-user\"]') !== null"));
  EXPECT_EQ(listed_titles(), "");
  EXPECT_EQ(
      *page().evaluate(
          "return document.querySelector('[data-view=\"chat\"]').innerText.includes('secret');"),
      "false");

  ASSERT_TRUE(page().evaluate(click("[data-action=\"sign-out\"]")));
  sign_in("first@example.test");
  EXPECT_TRUE(
      page().wait_for("document.querySelector('[data-testid=\"sessions\"]').textContent.includes("
                      "\"first account's secret\")"))
      << listed_titles();
  EXPECT_TRUE(page().wait_for(
      "document.querySelector('[data-role=\"assistant\"]')?.textContent.includes('Done.')"));

  // The stored session names its owner; the record is otherwise what it was.
  const auto database = page_test::find_database(page().home());
  ASSERT_TRUE(database.has_value());
  const Stored stored = read_database(*database);
  bool found = false;
  for (const auto& session : stored.sessions) {
    if (session.at("title") != "first account's secret") continue;
    found = true;
    EXPECT_TRUE(session.as_object().contains("owner")) << json::serialize(session);
  }
  EXPECT_TRUE(found);
}

// Sends `text` in the open chat and waits until its reply is done.
void send_and_wait(const std::string& text, size_t replies) {
  ASSERT_TRUE(page().evaluate(fill("[data-testid=\"composer\"]", text)));
  ASSERT_TRUE(page().wait_for("document.querySelector('[data-action=\"send\"]')?.disabled === false"));
  ASSERT_TRUE(page().evaluate(click("[data-action=\"send\"]")));
  ASSERT_TRUE(page().wait_for("document.querySelector('[data-action=\"send\"]') !== null && "
                              "document.querySelectorAll('[data-role=\"assistant\"]').length === " +
                                  std::to_string(replies) +
                                  " && [...document.querySelectorAll('[data-role=\"assistant\"]')].pop()"
                                  ".textContent.includes('Done.')",
                              30s))
      << *page().evaluate("return [document.querySelectorAll('[data-role=\"assistant\"]').length, "
                          "document.querySelector('[data-testid=\"messages\"]')?.textContent];");
}

// Script expression: how far (px) the last reply's end lies under the visible message area.
const char* const kEndBelow =
    "(() => { const list = document.querySelector('[data-testid=\"messages\"]').getBoundingClientRect();"
    " const replies = document.querySelectorAll('[data-role=\"assistant\"]');"
    " return replies[replies.length - 1].getBoundingClientRect().bottom - list.bottom; })()";

// Resizes the application's visible windows (the main window) to `width` × `height`.
void resize_windows(int width, int height) {
  desktop::on_main([width, height] {
    GList* windows = gtk_window_list_toplevels();
    for (GList* item = windows; item != nullptr; item = item->next) {
      if (gtk_widget_get_visible(GTK_WIDGET(item->data))) gtk_window_resize(GTK_WINDOW(item->data), width, height);
    }
    g_list_free(windows);
  });
}

// A 1024×768 window with a 对话 chat with history above: the list keeps following its end while
// the panel takes its room (web/e2e/fit checks the same in Chromium, which also moves the list).
TEST(ChatPage, TheLivePanelOpeningUnderTheMessagesKeepsTheLastRepliesEndInView) {
  const json::value before = evaluate_json("return [outerWidth, outerHeight];");
  ASSERT_TRUE(before.is_array());
  struct Restore {
    int width, height;
    ~Restore() { resize_windows(width, height); }
  } restore{before.at(0).to_number<int>(), before.at(1).to_number<int>()};
  resize_windows(1024, 768);
  // The window, its menu bar included.
  ASSERT_TRUE(page().wait_for("outerWidth === 1024 && outerHeight === 768"))
      << *page().evaluate("return [innerWidth, innerHeight, outerWidth, outerHeight];");
  page_test::DevService service;
  ASSERT_TRUE(service.running()) << "the development service did not start (node on PATH?)";
  ASSERT_NO_FATAL_FAILURE(page_test::open_chat_signed_out(service));
  ASSERT_NO_FATAL_FAILURE(sign_in("live@example.test"));
  ASSERT_NO_FATAL_FAILURE(send_and_wait("turn 1: a longer line of history that wraps in the chat column.", 1));
  // A fresh load opens that conversation once its list is read; later turns go into it.
  ASSERT_TRUE(page().open("#/", "chat"));
  ASSERT_TRUE(page().wait_for("document.querySelectorAll('[data-role=\"assistant\"]').length === 1"));
  ASSERT_EQ(*page().evaluate("return document.querySelector('[data-mode=\"chat\"]').getAttribute('aria-pressed');"),
            "\"true\"");
  for (size_t turn = 2; turn <= 3; ++turn) {
    ASSERT_NO_FATAL_FAILURE(send_and_wait(
        "turn " + std::to_string(turn) + ": a longer line of history that wraps in the chat column.", turn));
  }
  ASSERT_TRUE(page().wait_for(std::string(kEndBelow) + " <= 0.5"));

  ASSERT_TRUE(page().evaluate(click("[data-action=\"open-live\"]")));
  ASSERT_TRUE(page().wait_for("document.querySelector('[data-testid=\"live-panel\"]')?.dataset.state === 'idle'"));
  EXPECT_TRUE(page().wait_for(std::string(kEndBelow) + " <= 0.5", 5s))
      << "the last reply's end lies " << *page().evaluate(std::string("return ") + kEndBelow + ";")
      << " px under the message area";
  ASSERT_TRUE(page().evaluate(click("[data-action=\"live-end\"]")));
  ASSERT_TRUE(page().wait_for("document.querySelector('[data-testid=\"live-panel\"]') === null"));
}

}  // namespace
