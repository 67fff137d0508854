// The page's web process ended from outside (SIGKILL, as an out-of-memory kill or a graphics
// driver fault would end it): the window loads its page again with a note, in the page's
// language and still there seconds after the page is shown again, and the chat goes on against
// the development service, on the conversation that was read (not the newest), with a tool call
// that waited for its approval ended as not run; a process that keeps ending leads to the native
// question, in the page's language too, instead of a loop of loads; and the system's exit request
// does not wait for a page that is gone. The last test ends the application, so this is a suite
// of its own.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../support/time_scale.hpp"
#include "dev_service.hpp"
#include "desktop/gtk/web_window.hpp"
#include "desktop/main_hop.hpp"
#include "desktop/main_thread.hpp"
#include "desktop/page_recovery.hpp"
#include "page_fixture.hpp"
#include "storage/sqlite.hpp"
#include "storage_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using page_test::click;
using page_test::fill;
using page_test::js_string;
using page_test::page;
using test_support::wait_until;

// How long the main thread is held once the reloaded page's document has loaded, and how long
// after the page's view is back the note must still show.
constexpr auto kBusyAfterLoad = 4s;
constexpr auto kNoticeStillShown = 9s;

// The parent of process `pid`; nothing when it is gone.
std::optional<pid_t> parent_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // "pid (comm) state ppid ...": the name may hold spaces and parentheses.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  char state = 0;
  int parent = 0;
  if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &parent) != 2) return std::nullopt;
  return parent;
}

bool descends_from_this_process(pid_t pid) {
  for (int depth = 0; depth < 16 && pid > 1; ++depth) {
    const auto parent = parent_of(pid);
    if (!parent) return false;
    if (*parent == ::getpid()) return true;
    pid = *parent;
  }
  return false;
}

// The live WebKit web processes under this process (the page's; a killed one that is not
// reaped yet has no command line and is not listed).
std::set<pid_t> web_processes() {
  std::set<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    std::ifstream in(entry.path() / "cmdline");
    std::string program;
    std::getline(in, program, '\0');
    if (fs::path(program).filename() != "WebKitWebProcess") continue;
    const pid_t pid = std::stoi(name);
    if (descends_from_this_process(pid)) found.insert(pid);
  }
  return found;
}

// A web process of the page that is not one of `old`, once one runs.
std::optional<pid_t> new_web_process(const std::set<pid_t>& old) {
  for (pid_t pid : web_processes()) {
    if (!old.contains(pid)) return pid;
  }
  return std::nullopt;
}

// What a shown message box says.
struct Shown {
  std::string title;
  std::string confirm;
  std::string cancel;
};

GtkWidget* shown_message_box() {
  GList* windows = gtk_window_list_toplevels();
  GtkWidget* found = nullptr;
  for (GList* item = windows; item != nullptr && found == nullptr; item = item->next) {
    auto* widget = GTK_WIDGET(item->data);
    if (GTK_IS_MESSAGE_DIALOG(widget) && gtk_widget_get_visible(widget)) found = widget;
  }
  g_list_free(windows);
  return found;
}

std::string button_label(GtkWidget* dialog, gint response) {
  GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), response);
  const char* label = button != nullptr ? gtk_button_get_label(GTK_BUTTON(button)) : nullptr;
  return label != nullptr ? label : "";
}

// The message box shown now, if one is.
std::optional<Shown> message_box() {
  auto read = [] () -> std::optional<Shown> {
    GtkWidget* dialog = shown_message_box();
    if (dialog == nullptr) return std::nullopt;
    gchar* text = nullptr;
    g_object_get(dialog, "text", &text, nullptr);
    Shown shown{text != nullptr ? text : "", button_label(dialog, GTK_RESPONSE_OK),
                button_label(dialog, GTK_RESPONSE_CANCEL)};
    g_free(text);
    return shown;
  };
  auto answer = desktop::call_on_main_and_wait(std::move(read));
  return answer ? *answer : std::nullopt;
}

// Presses the button of `response` in the message box shown now.
void answer_message_box(gint response) {
  auto press = [response] {
    if (GtkWidget* dialog = shown_message_box()) gtk_dialog_response(GTK_DIALOG(dialog), response);
  };
  ASSERT_TRUE(desktop::call_on_main_and_wait(std::move(press)));
}

GtkWidget* find_named(GtkWidget* widget, const char* name) {
  if (g_strcmp0(gtk_widget_get_name(widget), name) == 0) return widget;
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  GtkWidget* found = nullptr;
  for (GList* item = children; item != nullptr && found == nullptr; item = item->next) {
    found = find_named(GTK_WIDGET(item->data), name);
  }
  g_list_free(children);
  return found;
}

// The text of the note shown above the page now; nothing while none is shown.
std::optional<std::string> shown_notice() {
  auto read = []() -> std::optional<std::string> {
    GList* windows = gtk_window_list_toplevels();
    GtkWidget* notice = nullptr;
    for (GList* item = windows; item != nullptr && notice == nullptr; item = item->next) {
      notice = find_named(GTK_WIDGET(item->data), desktop::gtk::kNoticeName);
    }
    g_list_free(windows);
    if (notice == nullptr || !gtk_widget_get_visible(notice)) return std::nullopt;
    GList* labels = gtk_container_get_children(
        GTK_CONTAINER(gtk_info_bar_get_content_area(GTK_INFO_BAR(notice))));
    std::string text = labels != nullptr && GTK_IS_LABEL(labels->data)
                           ? gtk_label_get_text(GTK_LABEL(labels->data))
                           : "";
    g_list_free(labels);
    return text;
  };
  auto answer = desktop::call_on_main_and_wait(std::move(read));
  return answer ? *answer : std::nullopt;
}

GtkWidget* find_web_view(GtkWidget* widget) {
  if (WEBKIT_IS_WEB_VIEW(widget)) return widget;
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  GtkWidget* found = nullptr;
  for (GList* item = children; item != nullptr && found == nullptr; item = item->next) {
    found = find_web_view(GTK_WIDGET(item->data));
  }
  g_list_free(children);
  return found;
}

// Where the page lies in its window: the web view's box in the window's coordinates, and the
// boxes of the chat's toolbar and composer in the view's.
struct PagePlace {
  int x = 0, y = 0, width = 0, height = 0;
  double toolbar_top = 0, composer_top = 0, composer_left = 0;
};

std::optional<PagePlace> page_place() {
  auto read = []() -> std::optional<PagePlace> {
    GList* windows = gtk_window_list_toplevels();
    GtkWidget* view = nullptr;
    GtkWidget* toplevel = nullptr;
    for (GList* item = windows; item != nullptr && view == nullptr; item = item->next) {
      toplevel = GTK_WIDGET(item->data);
      view = find_web_view(toplevel);
    }
    g_list_free(windows);
    if (view == nullptr) return std::nullopt;
    PagePlace place;
    if (!gtk_widget_translate_coordinates(view, toplevel, 0, 0, &place.x, &place.y)) return std::nullopt;
    place.width = gtk_widget_get_allocated_width(view);
    place.height = gtk_widget_get_allocated_height(view);
    return place;
  };
  auto answer = desktop::call_on_main_and_wait(std::move(read));
  if (!answer || !*answer) return std::nullopt;
  PagePlace place = **answer;
  const auto boxes = page_test::evaluate_json(
      "const top = (s) => document.querySelector(s)?.getBoundingClientRect().top ?? -1;"
      "return [top('.qvx-chat-toolbar'), top('[data-testid=\"composer\"]'), "
      "document.querySelector('[data-testid=\"composer\"]')?.getBoundingClientRect().left ?? -1];");
  if (!boxes.is_array() || boxes.as_array().size() != 3) return std::nullopt;
  place.toolbar_top = boxes.as_array()[0].to_number<double>();
  place.composer_top = boxes.as_array()[1].to_number<double>();
  place.composer_left = boxes.as_array()[2].to_number<double>();
  return place;
}

// Kills every web process of the page; their pids.
std::set<pid_t> kill_web_processes() {
  const std::set<pid_t> killed = web_processes();
  for (pid_t pid : killed) ::kill(pid, SIGKILL);
  return killed;
}

// Kills the page's web process again and again, each time once its page answers (WebKit
// stops the whole application when a web process ends before it has told its pid), until the
// native question shows. The number of kills it took; nothing when the question did not show.
std::optional<std::size_t> kill_until_asked() {
  // The question comes after a few ends in a short time; a slow machine may need more kills
  // to fit that many into the time.
  constexpr std::size_t kMostKills = 4 * desktop::PageRecovery::kLimit;
  for (std::size_t kills = 1; kills <= kMostKills; ++kills) {
    if (!page().wait_for("true", 60s)) return std::nullopt;
    const std::set<pid_t> killed = kill_web_processes();
    std::optional<Shown> asked;
    const bool settled = wait_until(
        [&] {
          asked = message_box();
          return asked.has_value() || new_web_process(killed).has_value();
        },
        30s);
    if (!settled) return std::nullopt;
    if (asked) return kills;
  }
  return std::nullopt;
}

void sign_in(const std::string& email) {
  ASSERT_TRUE(page().evaluate(click("[data-action=\"open-sign-in\"]")));
  ASSERT_TRUE(page().wait_for("document.querySelector('[data-testid=\"sign-in\"]') !== null"));
  ASSERT_TRUE(page().evaluate(fill("[data-testid=\"sign-in\"] input[name=\"email\"]", email) +
                              fill("[data-testid=\"sign-in\"] input[name=\"code\"]", "123456") +
                              click("[data-action=\"sign-in\"]")));
  ASSERT_TRUE(page().wait_for("document.querySelector('[data-testid=\"signed-in-user\"]')?.textContent === " +
                              js_string(email)));
}

// Sends `text` in the open chat and waits for the `replies`th answer to be complete.
void send(const std::string& text, int replies) {
  ASSERT_TRUE(page().evaluate(fill("[data-testid=\"composer\"]", text)));
  ASSERT_TRUE(page().wait_for("document.querySelector('[data-action=\"send\"]')?.disabled === false"));
  ASSERT_TRUE(page().evaluate(click("[data-action=\"send\"]")));
  ASSERT_TRUE(page().wait_for(
      "document.querySelector('[data-action=\"send\"]') !== null && "
      "[...document.querySelectorAll('[data-role=\"assistant\"]')].filter((e) => "
      "e.textContent.includes('Done.')).length === " + std::to_string(replies),
      30s))
      << *page().evaluate("return [document.querySelector('[data-testid=\"messages\"]')?.textContent, "
                          "[...document.querySelectorAll('.qvx-toast, [role=alert]')].map((e) => e.textContent)];");
}

// Runs `sql` on the host's chat database (read-only) and hands each row to `row`.
template <class Row>
void read_rows(const char* sql, Row row) {
  const auto database = page_test::find_database(page().home());
  if (!database) return;
  auto connection = storage::sqlite::Connection::open(*database, SQLITE_OPEN_READONLY);
  if (!connection) return;
  connection->set_busy_timeout(5000);
  auto statement = connection->prepare(sql);
  if (!statement) return;
  while (true) {
    auto stepped = statement->step();
    if (!stepped || !*stepped) break;
    row(*statement);
  }
}

// The texts of the messages in the host's chat database.
std::vector<std::string> stored_texts() {
  std::vector<std::string> texts;
  read_rows("SELECT json_extract(data, '$.text') FROM messages ORDER BY id",
            [&](storage::sqlite::Statement& statement) { texts.emplace_back(statement.column_text(0)); });
  return texts;
}

// The replies the host's chat database holds complete (no longer loading, ending in "Done.").
long long stored_replies() {
  long long count = 0;
  read_rows("SELECT count(*) FROM messages WHERE json_extract(data, '$.inversion') = 0 AND "
            "json_extract(data, '$.is_loading') = 0 AND json_extract(data, '$.text') LIKE '%Done.'",
            [&](storage::sqlite::Statement& statement) { count = statement.column_int(0); });
  return count;
}

bool stored(const std::string& text) {
  const auto texts = stored_texts();
  return std::find(texts.begin(), texts.end(), text) != texts.end();
}

// True once the main loop has ended (the page answers that it is gone).
bool loop_ended() {
  auto answer = page().evaluate("return 1;", 2s);
  return !answer && answer.error().starts_with("the main loop has ended");
}

TEST(WebProcess, AKilledWebProcessLoadsThePageAgainWithANoteAndTheChatGoesOn) {
  page_test::DevService service;
  ASSERT_TRUE(service.running()) << "the development service did not start (node on PATH?)";
  ASSERT_NO_FATAL_FAILURE(page_test::open_chat_signed_out(service));
  ASSERT_NO_FATAL_FAILURE(sign_in("reload@example.test"));
  ASSERT_NO_FATAL_FAILURE(send("before the end", 1));
  // What the page still holds in its write queue dies with its process: the turn is killed only
  // once the host has it.
  ASSERT_TRUE(wait_until([] { return stored_replies() == 1; }, 20s));

  const std::set<pid_t> killed = kill_web_processes();
  ASSERT_FALSE(killed.empty()) << "no web process under this process";

  std::optional<std::string> notice;
  ASSERT_TRUE(wait_until([&] { return (notice = shown_notice()).has_value(); }, 30s))
      << "no note in the window";
  // The page is English (the fixture's C locale, which the page reported).
  EXPECT_EQ(*notice, desktop::kEnglishRecoveryTexts.reloaded_notice);
  ASSERT_TRUE(wait_until([&] { return new_web_process(killed).has_value(); }, 30s))
      << "no new web process started";
  EXPECT_FALSE(message_box().has_value());

  // A busy machine: the page's view comes seconds after its document has loaded (its route's
  // code and its data arrive through the main thread, held here).
  ASSERT_TRUE(wait_until([] { return page().app().main_page_loaded.load(); }, 60s));
  desktop::on_main([] { std::this_thread::sleep_for(kBusyAfterLoad); });

  // The note stays readable on the page shown again.
  ASSERT_TRUE(page().wait_for("document.querySelector('[data-view=\"chat\"]') !== null", 60s));
  const auto page_shown = std::chrono::steady_clock::now();

  // The page is back with the conversation, signed in, and takes the next turn.
  ASSERT_TRUE(page().wait_for("document.querySelector('[data-view=\"chat\"]') !== null && "
                              "document.querySelector('[data-testid=\"signed-in-user\"]')?.textContent === "
                              "'reload@example.test' && "
                              "document.querySelector('[data-testid=\"messages\"]')?.textContent.includes('before the end')",
                              60s));
  // The state at a time point, not a wait: 9 s after the page showed again the note is there.
  std::this_thread::sleep_until(page_shown + kNoticeStillShown);
  EXPECT_EQ(shown_notice(), std::optional<std::string>(desktop::kEnglishRecoveryTexts.reloaded_notice))
      << "the note went before " << kNoticeStillShown.count() << " s on the page shown again";
  const std::optional<PagePlace> with_note = page_place();
  ASSERT_TRUE(with_note.has_value());
  EXPECT_TRUE(page_test::keep_window_picture(fs::path(QVX_BINARY_DIR) / "../test-artifacts/web-process-note.png"));
  ASSERT_NO_FATAL_FAILURE(send("after the end", 2));
  EXPECT_TRUE(wait_until([] { return stored_replies() == 2; }, 20s));
  EXPECT_TRUE(stored("before the end"));
  EXPECT_TRUE(stored("after the end"));
  EXPECT_TRUE(wait_until([] { return !shown_notice().has_value(); }, 30s)) << "the note stays";

  // The note lay over the page: its going moved nothing a click may be aimed at.
  const std::optional<PagePlace> without_note = page_place();
  ASSERT_TRUE(without_note.has_value());
  EXPECT_TRUE(page_test::keep_window_picture(fs::path(QVX_BINARY_DIR) / "../test-artifacts/web-process-no-note.png"));
  EXPECT_EQ(with_note->x, without_note->x);
  EXPECT_EQ(with_note->y, without_note->y);
  EXPECT_EQ(with_note->width, without_note->width);
  EXPECT_EQ(with_note->height, without_note->height);
  EXPECT_NEAR(with_note->toolbar_top, without_note->toolbar_top, 2.0);
  EXPECT_NEAR(with_note->composer_top, without_note->composer_top, 2.0);
  EXPECT_NEAR(with_note->composer_left, without_note->composer_left, 2.0);
}

// The script that opens the conversation of the list whose title holds `title`.
std::string open_chat(const std::string& title) {
  return "[...document.querySelectorAll('[data-testid=\"sessions\"] li')].find((li) => "
         "li.textContent.includes(" +
         js_string(title) + "))?.querySelector('.qvx-chat-session')?.click();";
}

// The title of the conversation shown (the list's current entry).
std::string shown_chat_expression() {
  return "document.querySelector('[data-testid=\"sessions\"] li.is-active "
         ".qvx-chat-session-title')?.textContent";
}

TEST(WebProcess, TheConversationReadWhenTheProcessEndedIsTheOneShownAgain) {
  page_test::DevService service;
  ASSERT_TRUE(service.running()) << "the development service did not start (node on PATH?)";
  ASSERT_NO_FATAL_FAILURE(page_test::open_chat_signed_out(service));
  ASSERT_NO_FATAL_FAILURE(sign_in("reader@example.test"));
  ASSERT_NO_FATAL_FAILURE(send("the older chat", 1));
  ASSERT_TRUE(page().evaluate(click("[data-action=\"new-chat\"]")));
  ASSERT_NO_FATAL_FAILURE(send("the newer chat", 1));
  // The older one is read when the process ends; the newest is the other.
  ASSERT_TRUE(page().evaluate(open_chat("the older chat")));
  ASSERT_TRUE(page().wait_for(shown_chat_expression() +
                              " === 'the older chat' && location.hash.includes('chat=')"));

  const std::set<pid_t> killed = kill_web_processes();
  ASSERT_FALSE(killed.empty()) << "no web process under this process";
  ASSERT_TRUE(wait_until([&] { return new_web_process(killed).has_value(); }, 30s))
      << "no new web process started";
  EXPECT_FALSE(message_box().has_value());
  ASSERT_TRUE(page().wait_for("document.querySelector('[data-view=\"chat\"]') !== null && " +
                                  shown_chat_expression() + " !== undefined",
                              60s));
  EXPECT_EQ(*page().evaluate("return " + shown_chat_expression() + ";"), "\"the older chat\"");
  EXPECT_TRUE(
      page().wait_for("document.querySelector('[data-testid=\"messages\"]')?.textContent.includes('"
                      "the older chat')"));
}

// The agent chat's last stored reply: its text, whether it is stopped, its waiting calls (JSON).
struct StoredReply {
  std::string text;
  bool stopped = false;
  std::string waiting;
};
StoredReply last_stored_reply() {
  StoredReply reply;
  read_rows(
      "SELECT json_extract(data, '$.text'), coalesce(json_extract(data, '$.stopped'), 0), "
      "coalesce(json_extract(data, '$.waiting_calls'), '') FROM messages "
      "WHERE json_extract(data, '$.inversion') = 0 ORDER BY id DESC LIMIT 1",
      [&](storage::sqlite::Statement& statement) {
        reply.text = statement.column_text(0);
        reply.stopped = statement.column_int(1) == 1;
        reply.waiting = statement.column_text(2);
      });
  return reply;
}

TEST(WebProcess, AToolCallWaitingForApprovalWhenTheProcessEndedReadsNotRunAfterwards) {
  page_test::DevService service("tool-approval");
  ASSERT_TRUE(service.running()) << "the development service did not start (node on PATH?)";
  const fs::path folder = page().home() / "agent-waiting";
  fs::create_directories(folder);
  ASSERT_NO_FATAL_FAILURE(page_test::open_chat_signed_out(service));
  ASSERT_NO_FATAL_FAILURE(sign_in("waiting@example.test"));
  ASSERT_NO_FATAL_FAILURE(page_test::open_agent_folder_picker());
  ASSERT_NO_FATAL_FAILURE(page_test::choose_agent_folder(folder));
  ASSERT_TRUE(page().evaluate(fill("[data-testid=\"composer\"]", "write a greeting")));
  ASSERT_TRUE(
      page().wait_for("document.querySelector('[data-action=\"send\"]')?.disabled === false"));
  ASSERT_TRUE(page().evaluate(click("[data-action=\"send\"]")));
  ASSERT_TRUE(
      page().wait_for("document.querySelector('[data-testid=\"tool-permission\"]') !== null", 30s));
  // The page ends once the host has the reply with its waiting call.
  ASSERT_TRUE(wait_until([] { return last_stored_reply().waiting.starts_with("[\""); }, 20s))
      << last_stored_reply().text;

  const std::set<pid_t> killed = kill_web_processes();
  ASSERT_FALSE(killed.empty()) << "no web process under this process";
  ASSERT_TRUE(wait_until([&] { return new_web_process(killed).has_value(); }, 30s))
      << "no new web process started";
  const std::string card =
      "document.querySelector('[data-block=\"ai-tool-call\"] .qvx-tool-status')?.textContent";
  ASSERT_TRUE(
      page().wait_for("document.querySelector('[data-testid=\"reply-stopped\"]') !== null && " +
                          card + " !== undefined",
                      60s));
  // The page is English (the fixture's C locale).
  EXPECT_EQ(*page().evaluate("return " + card + ";"), "\"Not run\"");
  EXPECT_EQ(*page().evaluate(
                "return document.querySelectorAll('[data-testid=\"tool-permission\"], .qvx-cursor, "
                ".qvx-message-wait').length;"),
            "0");
  EXPECT_EQ(
      *page().evaluate(
          "return "
          "document.querySelector('[data-testid=\"messages\"]').textContent.includes('Running');"),
      "false");
  EXPECT_TRUE(wait_until(
      [] {
        const StoredReply reply = last_stored_reply();
        return reply.stopped && reply.waiting.empty() &&
               reply.text.find("\"status\":\"not_run\"") != std::string::npos &&
               reply.text.find("\"status\":\"running\"") == std::string::npos;
      },
      20s))
      << last_stored_reply().text;
  EXPECT_FALSE(fs::exists(folder / "notes/hello.txt"));
}

TEST(WebProcess, AProcessThatKeepsEndingAsksToReloadOrQuitInsteadOfLoadingAgain) {
  const auto kills = kill_until_asked();
  ASSERT_TRUE(kills.has_value()) << "no question: the page was loaded again after every end";
  const auto asked = message_box();
  ASSERT_TRUE(asked.has_value());
  EXPECT_EQ(asked->title, desktop::kEnglishRecoveryTexts.failing_title);
  EXPECT_EQ(asked->confirm, desktop::kEnglishRecoveryTexts.reload_button);
  EXPECT_EQ(asked->cancel, desktop::kEnglishRecoveryTexts.quit_button);
  // While the question shows, no page loads: no web process runs.
  EXPECT_TRUE(web_processes().empty());

  ASSERT_NO_FATAL_FAILURE(answer_message_box(GTK_RESPONSE_OK));
  EXPECT_TRUE(wait_until([] { return !message_box().has_value(); }, 10s));
  EXPECT_TRUE(page().wait_for("document.querySelector('[data-view]') !== null", 60s));
  EXPECT_FALSE(web_processes().empty());
}

// Last: it ends the application.
TEST(WebProcess, SigtermEndsTheApplicationWhileThePageIsGone) {
  // A held exit would wait far beyond this test's deadline for a page that cannot answer.
  auto patient = [] { page().app().system_exit_grace = std::chrono::minutes(10); };
  ASSERT_TRUE(desktop::call_on_main_and_wait(std::move(patient)));
  ASSERT_TRUE(kill_until_asked().has_value());
  const auto before = stored_texts();

  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  EXPECT_TRUE(wait_until(loop_ended, 30s)) << "the application did not exit";
  EXPECT_EQ(stored_texts(), before);
}

}  // namespace
