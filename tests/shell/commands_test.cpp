// The command table's argument decoding and dispatch, without a display.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>

#include <sqlite3.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "../support/fake_file_chooser.hpp"
#include "../support/main_thread.hpp"
#include "app/app.hpp"
#include "app/commands.hpp"
#include "node_runtime/sessions/runtime_state.hpp"
#include "storage/state.hpp"
#include "temp_home.hpp"

namespace {

using namespace std::chrono_literals;

// Sends commands to a real application object as a page would and compares the text that comes
// back. The fixture builds a request, hands it to the dispatcher and collects the response through
// a promise, so a command may answer at once or later from another thread. Its helpers build on
// one another: one starts a call, one waits for it, and one folds status and body into a single
// string the tests compare. Tests replace hooks on the application object, such as the file
// chooser, the link opener and the end of the loop, before the call that needs them. Storage and
// project settings are also checked through the files left on disk.
struct Answer {
  int status = 0;
  std::string body;
};

// The application handle with its real states and a started storage thread, under a
// private HOME.
class Commands : public testing::Test {
 protected:
  // The states are registered before storage starts, so that storage starts on an application that
  // already holds them. Every test gets a fresh application this way.
  Commands() {
    app::register_states(app_);
    app_.seams.start_storage(app_);
  }

  // Dispatches one call; its answer comes later. Nothing when no command took it.
  std::optional<std::future<Answer>> start(std::string command, std::string body,
                                           std::string window = "main",
                                           std::string type = "application/json") {
    desktop::ipc::Request r;
    r.command = std::move(command);
    r.origin = "qvxapp://localhost";
    r.window_label = std::move(window);
    r.content_type = std::move(type);
    r.body = std::move(body);
    // The callback shares ownership of the promise, because it can run after this function has
    // returned. A promise cannot be copied, but a lambda holding a shared pointer to one can. A
    // second response to the same invocation would make set_value throw, so a command must answer
    // once.
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    desktop::ipc::Invocation invocation(std::move(r), nullptr, [promise](desktop::ipc::Response resp) {
      promise->set_value(Answer{resp.status, resp.body});
    });
    // A refused command gives an empty optional instead of a future that would never become ready,
    // so callers can tell "not handled" from "no answer yet".
    if (!app::dispatch(app_, invocation)) return std::nullopt;
    return future;
  }

  // Dispatches one call and waits for its answer; nothing when no command took it.
  std::optional<Answer> call(std::string command, std::string body, std::string window = "main",
                             std::string type = "application/json") {
    auto future = start(std::move(command), std::move(body), std::move(window), std::move(type));
    if (!future) return std::nullopt;
    // The wait is bounded so that a lost response fails one test instead of hanging the run.
    // Status 0 marks this case; shown() prefixes everything but 400, so it reads "OK no answer"
    // and matches no expected text.
    if (future->wait_for(10s) != std::future_status::ready) return Answer{0, "no answer"};
    return future->get();
  }

  // Folds an answer into one string: status 400 gives the bare error text, any other status gets
  // "OK " in front. A 200 with body null becomes "OK null", while a 400 with the same body would
  // be just "null".
  static std::string shown(const Answer& answer) {
    return (answer.status == 400 ? "" : "OK ") + answer.body;
  }

  // Despite the name it returns successes too, in the form shown() gives them. A command that no
  // one took yields "not handled", which differs from every error text expected here.
  std::string error(std::string command, std::string body, std::string window = "main") {
    auto answer = call(std::move(command), std::move(body), std::move(window));
    if (!answer) return "not handled";
    return shown(*answer);
  }

  // Dispatches a dialog command, answers its dialog with `choice` and returns the answer.
  std::pair<std::string, test_support::FakeFileChooser::Shown> answer_dialog(
      std::string command, desktop::FileChoice choice) {
    auto future = start(std::move(command), "{}");
    if (!future) return {"not handled", {}};
    // The dialog has to be answered before waiting on the future, since the command responds only
    // once it has a choice. Using call() here would block until its timeout.
    const auto shown_dialog = chooser_.answer(std::move(choice));
    if (future->wait_for(10s) != std::future_status::ready) return {"no answer", shown_dialog};
    return {shown(future->get()), shown_dialog};
  }

  // Until this runs the application has no chooser and dialog commands answer with an error, which
  // some tests check first. The lambda hands out the fixture's own chooser, the one
  // answer_dialog() feeds.
  void use_fake_chooser() {
    app_.file_chooser = [this] { return static_cast<desktop::FileChooser*>(&chooser_); };
  }

  shell_test::TempHome home_;
  // Exit requests, questions and dialogs reach the main thread.
  test_support::InlineMainThread main_thread_;
  test_support::FakeFileChooser chooser_;
  app::App app_;
};

TEST_F(Commands, ArgumentErrorsNameTheKeyAndTheCommand) {
  struct Case {
    std::string command, body, answer;
  };
  // A missing key and a null value differ: without `data` decoding fails, while `data` null passes
  // and the unknown name is reported instead. For `width`, 4294967296 is one above the largest
  // unsigned 32-bit value, 4294967295. "Screen:1" decodes as a string and is turned down by the
  // command itself, because the source prefix is case sensitive. In the raw batch 300 does not fit
  // a byte. Malformed JSON names the command but no argument, with positions counted from 1.
  const std::vector<Case> cases = {
      {"desktop_call", R"({"name":"nope"})",
       "invalid argument `data` of command `desktop_call`: missing required key"},
      {"desktop_call", R"({"name":"nope","data":null})", "不支持的桌面接口: nope"},
      {"desktop_call", R"({"data":{}})", "invalid argument `name` of command `desktop_call`: missing required key"},
      {"desktop_call", R"({"name":5,"data":{}})",
       "invalid argument `name` of command `desktop_call`: expected a string, found 5"},
      {"capture_frame", R"({"source":"screen:1","width":-1})",
       "invalid argument `width` of command `capture_frame`: expected an unsigned 32-bit integer, found -1"},
      {"capture_frame", R"({"source":"screen:1","width":"640"})",
       "invalid argument `width` of command `capture_frame`: expected an unsigned 32-bit integer, found \"640\""},
      {"capture_frame", R"({"source":"screen:1","width":4294967296})",
       "invalid argument `width` of command `capture_frame`: expected an unsigned 32-bit integer, found 4294967296"},
      {"capture_frame", R"({"width":640})", "invalid argument `source` of command `capture_frame`: missing required key"},
      {"capture_frame", R"({"source":"Screen:1","width":640})", "屏幕源无效"},
      {"download_update", R"({"url":"https://x","filename":"a.deb","onProgress":"nope"})",
       "invalid argument `onProgress` of command `download_update`: expected a channel, found \"nope\""},
      {"local_environment", R"({"action":"status","packages":["a",1]})",
       "invalid argument `packages` of command `local_environment`: expected a list of strings, found [\"a\",1]"},
      {"mcp_discover_tools", R"({"config":{"args":[]}})",
       "invalid argument `config` of command `mcp_discover_tools`: missing field `command`"},
      {"storage_batch", R"({"operations":{}})",
       "invalid argument `operations` of command `storage_batch`: expected a list, found {}"},
      {"storage_batch", R"({})", "invalid argument `operations` of command `storage_batch`: missing required key"},
      {"storage_finish_exit", R"({"generation":-3})",
       "invalid argument `generation` of command `storage_finish_exit`: expected an unsigned 64-bit integer, found -3"},
      {"storage_batch_raw", R"({"operations":[]})", "存储请求包含无效的二进制数据"},
      {"storage_batch_raw", "[1,2,300]", "存储请求包含无效的二进制数据"},
      {"bridge_info", R"({"retry":"yes"})",
       "invalid argument `retry` of command `bridge_info`: expected a boolean, found \"yes\""},
      {"desktop_call", "{not json", "invalid arguments of command `desktop_call`: key must be a string at line 1 column 2"},
  };
  // The command and body are printed on failure, since all cases share this one assertion.
  for (const auto& c : cases) EXPECT_EQ(error(c.command, c.body), c.answer) << c.command << " " << c.body;
}

TEST_F(Commands, InlineCommands) {
  const auto info = call("bridge_info", "{}");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->status, 200);
  const auto record = boost::json::parse(info->body).as_object();
  EXPECT_EQ(record.at("running"), false);
  EXPECT_EQ(record.at("url"), "ws://127.0.0.1:17860/v1");
  // The same well-formed body is refused from window "other" and accepted from "main", so the
  // decision depends on the calling window's label. The accepted call answers null even though
  // this test never raised a request with that id.
  EXPECT_EQ(error("directory_access_respond", R"({"id":"c1:r1","allowed":true})", "other"), "目录授权只能在桌面客户端确认");
  EXPECT_EQ(error("directory_access_respond", R"({"id":"c1:r1","allowed":true})"), "OK null");
  EXPECT_EQ(error("directory_access_respond", R"({"id":"c1:r1"})"),
            "invalid argument `allowed` of command `directory_access_respond`: missing required key");
}

TEST_F(Commands, OnlyExactNamesAreHandled) {
  // Names are compared byte for byte: a capital letter or a trailing space is enough for no
  // command to take the call, and these give an empty optional, not an error answer.
  EXPECT_FALSE(call("Bridge_info", "{}"));
  EXPECT_FALSE(call("bridge_info ", "{}"));
  EXPECT_FALSE(call("plugin:http|fetch", "{}"));
  // Adding or removing a command changes this number, so the test has to be updated along with the
  // table.
  EXPECT_EQ(app::command_table().size(), 16u);
}

// Answers every dialog at once with the next of its prepared answers.
class AnsweringChooser : public desktop::FileChooser {
 public:
  explicit AnsweringChooser(std::vector<desktop::FileChoice> answers) : answers_(std::move(answers)) {}
  // The callback runs before show() returns, so tests can use the plain blocking call. Each dialog
  // takes one answer from the front; showing more dialogs than there are prepared answers would
  // read an empty vector.
  void show(const desktop::FileDialog& dialog, std::function<void(desktop::FileChoice)> done) override {
    shown.push_back(dialog);
    auto answer = answers_.front();
    answers_.erase(answers_.begin());
    done(std::move(answer));
  }
  std::vector<desktop::FileDialog> shown;

 private:
  std::vector<desktop::FileChoice> answers_;
};

TEST_F(Commands, LocalEnvironmentPickUsesTheOpenFileDialog) {
  // No chooser is installed yet, so a valid request still fails.
  EXPECT_EQ(error("local_environment", R"({"action":"pick","kind":"node"})"), "无法打开文件选择对话框");
  // Three answers for the three accepted picks below: a path, a cancelled dialog, and a path whose
  // last byte is not valid UTF-8.
  AnsweringChooser chooser({std::optional<std::string>("/opt/node/bin/node"), std::optional<std::string>(),
                            std::optional<std::string>("/tmp/a\xff")});
  app_.file_chooser = [&chooser] { return &chooser; };
  EXPECT_EQ(error("local_environment", R"({"action":"pick"})"), "缺少环境类型");
  EXPECT_EQ(error("local_environment", R"({"action":"pick","kind":"ruby"})"), "未知的环境类型");
  // A missing or unknown kind is refused before any dialog appears, so neither of the two calls
  // above used up a prepared answer.
  EXPECT_TRUE(chooser.shown.empty());
  EXPECT_EQ(error("local_environment", R"({"action":"pick","kind":"node"})"), R"(OK "/opt/node/bin/node")");
  EXPECT_EQ(error("local_environment", R"({"action":"pick","kind":"python"})"), "OK null");
  // The byte 0xff cannot stand in JSON text, so it comes back as the replacement character U+FFFD,
  // whose UTF-8 bytes are ef bf bd.
  EXPECT_EQ(error("local_environment", R"({"action":"pick","kind":"python"})"), "OK \"/tmp/a\xef\xbf\xbd\"");
  ASSERT_EQ(chooser.shown.size(), 3u);
  for (const auto& dialog : chooser.shown) {
    EXPECT_EQ(dialog.kind, desktop::FileDialogKind::open_file);
    EXPECT_EQ(dialog.title, "");
  }
}

TEST_F(Commands, DesktopCallOperations) {
  std::vector<int> exits;
  // Returning false means storage does not hold the exit back, so quit reaches end_loop without a
  // flush, and the exit code can be checked right after the call.
  app_.seams.storage_request_exit = [](app::App&) { return false; };
  app_.end_loop = [&](int code) { exits.push_back(code); };
  app_.make_funnel();
  EXPECT_EQ(error("desktop_call", R"({"name":"quit","data":{}})"), "OK true");
  EXPECT_EQ(exits, std::vector<int>{0});
  EXPECT_EQ(error("desktop_call", R"({"name":"getQuickLoginState","data":null})"), R"(OK {"success":false})");
  EXPECT_EQ(error("desktop_call", R"({"name":"getOpacity","data":null})"), "OK 1.0");
  // A `url` of the wrong type is reported just like a missing one. This check comes from the
  // operation, not from the argument decoding, so the message has another form.
  EXPECT_EQ(error("desktop_call", R"({"name":"openURL","data":{"url":5}})"), "缺少参数 url");
  EXPECT_EQ(error("desktop_call", R"({"name":"openURL","data":{"url":"mailto:a@b.c"}})"), "仅支持 HTTP/HTTPS 链接");
  EXPECT_EQ(error("desktop_call", R"({"name":"requestPermission","data":{"permission":"camera"}})"), "OK true");
  EXPECT_EQ(error("desktop_call", R"({"name":"requestPermission","data":{"permission":"usb"}})"), "不支持的媒体权限");
  // Plain http is refused here, although openURL accepts it for ordinary links.
  EXPECT_EQ(
      error("desktop_call", R"({"name":"downloadAPP","data":{"url":"http://example.com/a.deb"}})"),
      "安装包必须使用 HTTPS 下载");
}

// Links as pages and people write them reach the system opener exactly as given; other
// schemes and texts that are no URL open nothing.
TEST_F(Commands, OpenUrlReadsLinksLikeABrowser) {
  std::vector<std::string> opened;
  // Recording the link in place of opening it keeps the test from launching a browser and shows
  // the exact text the opener would receive.
  app_.open_uri = [&](const std::string& url) -> common::Status {
    opened.push_back(url);
    return {};
  };
  struct Case {
    std::string url, answer;
  };
  const std::vector<Case> cases = {
      {"https://example.com/文档/指南?q=中文搜索", "OK true"},
      {"https://example.com/a b?c=d e", "OK true"},
      {"https://example.com/search?q=a|b", "OK true"},
      {"HTTPS://X", "OK true"},
      {"https://例子.测试/路径", "OK true"},
      {"http://Bücher.example/", "OK true"},
      {"mailto:a@example.com", "仅支持 HTTP/HTTPS 链接"},
      {"javascript:alert(1)", "仅支持 HTTP/HTTPS 链接"},
      {"file:///etc/passwd", "仅支持 HTTP/HTTPS 链接"},
      {"not a url", "不是完整的网址（缺少协议名）"},
      {"https://exa mple.com/", "网址的主机名含有不允许的字符"},
  };
  // Both operations must treat links alike, so the whole list runs once for each name.
  for (const std::string name : {"openURL", "showGoogleLoginModal"}) {
    opened.clear();
    std::vector<std::string> expected;
    for (const auto& c : cases) {
      boost::json::object data{{"url", c.url}};
      boost::json::object args{{"name", name}, {"data", data}};
      EXPECT_EQ(error("desktop_call", boost::json::serialize(args)), c.answer) << name << " " << c.url;
      // Only the accepted links are expected, in case order: six of the eleven. A refused link
      // that still reached the opener would make the lists differ.
      if (c.answer == "OK true") expected.push_back(c.url);
    }
    EXPECT_EQ(opened, expected) << name;
  }
}

// Counts the rows of `table` in the database file, read with its own connection.
int count_rows(const std::filesystem::path& file, const std::string& table) {
  // Opening read-only keeps the check from creating a missing file, and a separate connection sees
  // only what has really been committed to the database.
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    // SQLite usually hands back a handle even when opening fails, and it has to be closed as well.
    sqlite3_close(db);
    return -1;
  }
  sqlite3_stmt* statement = nullptr;
  // Stays -1 if the query cannot be prepared or yields no row, so a missing table is not mistaken
  // for an empty one.
  int rows = -1;
  // A table name cannot be bound as a parameter, so it is joined into the SQL text. Pass only
  // fixed names, as the callers here do.
  if (sqlite3_prepare_v2(db, ("SELECT count(*) FROM " + table).c_str(), -1, &statement, nullptr) == SQLITE_OK &&
      sqlite3_step(statement) == SQLITE_ROW) {
    rows = sqlite3_column_int(statement, 0);
  }
  // The statement must be finalized before closing, or sqlite3_close would refuse and leave the
  // connection open. Finalizing a null statement does nothing.
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return rows;
}

TEST_F(Commands, StorageBatchesReachTheDatabase) {
  // Raw bytes in, raw bytes out.
  const std::string put =
      R"({"operations":[{"kind":"put","table":"session","data":"{\"id\":\"s1\",\"title\":\"one\"}"},)"
      R"({"kind":"put","table":"chat","data":"{\"id\":\"m1\",\"session_id\":\"s1\"}"}]})";
  // The octet-stream content type makes the body count as the packet itself. The session goes in
  // first, as the chat row in the same batch refers to its id.
  auto raw = call("storage_batch_raw", put, "main", "application/octet-stream");
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->status, 200) << raw->body;
  EXPECT_EQ(raw->body, R"([{"ok":true,"value":"s1","error":null},{"ok":true,"value":"m1","error":null}])");

  // The same packet as a JSON array of byte values.
  std::string bytes = "[";
  const std::string get = R"({"operations":[{"kind":"get","table":"chat","id":"m1"}]})";
  // Writes each byte as a decimal number, with a comma before all but the first: {"op becomes
  // [123,34,111,112. Going through unsigned char keeps bytes above 127 from turning negative.
  for (unsigned char c : get) bytes += (bytes.size() > 1 ? "," : "") + std::to_string(c);
  bytes += "]";
  EXPECT_EQ(error("storage_batch_raw", bytes), R"(OK [{"ok":true,"value":"{\"id\":\"m1\",\"session_id\":\"s1\"}","error":null}])");

  // storage_batch answers the replies' JSON text unchanged (members in record order).
  EXPECT_EQ(error("storage_batch", R"({"operations":[{"kind":"get","table":"session","id":"s1"},{"kind":"get"}]})"),
            R"(OK [{"ok":true,"value":"{\"id\":\"s1\",\"title\":\"one\"}","error":null},)"
            R"({"ok":false,"value":null,"error":"缺少存储参数 table"}])");
  // The same body fails in two ways depending on its content type. Sent as JSON it is no array of
  // byte values; sent as raw bytes, below, it is read as a packet whose operations are not a
  // sequence.
  EXPECT_EQ(error("storage_batch_raw", "{\"operations\":5}", "main"), "存储请求包含无效的二进制数据");
  auto bad_packet = call("storage_batch_raw", "{\"operations\":5}", "main", "application/octet-stream");
  ASSERT_TRUE(bad_packet);
  EXPECT_EQ(bad_packet->status, 400);
  EXPECT_NE(bad_packet->body.find("expected a sequence"), std::string::npos) << bad_packet->body;

  // Written through to the file on disk.
  ASSERT_TRUE(std::filesystem::exists(home_.database()));
  // Flushing first makes sure the rows are in the file before another connection counts them. Only
  // the first 13 characters are compared, enough to see that the operation succeeded.
  EXPECT_EQ(error("storage_batch", R"({"operations":[{"kind":"flush"}]})").substr(0, 13), R"(OK [{"ok":tru)");
  // The tables in the file have other names than the ones used in operations: "session" is stored
  // in sessions and "chat" in messages.
  EXPECT_EQ(count_rows(home_.database(), "sessions"), 1);
  EXPECT_EQ(count_rows(home_.database(), "messages"), 1);
}

TEST_F(Commands, StorageFinishExitShutsTheSessionsDownAndEndsTheLoop) {
  std::promise<int> ended;
  auto exit_code = ended.get_future();
  // The loop may be ended from another thread, so the exit code travels through a promise. A
  // second call would throw from set_value, so the loop must end just once.
  app_.end_loop = [&](int code) { ended.set_value(code); };
  app_.make_funnel();

  // Generation 7 matches no exit in progress, so the call is refused and must leave the sessions
  // running, as the next line checks.
  EXPECT_EQ(error("storage_finish_exit", R"({"generation":7})"), "本次退出已取消");
  EXPECT_FALSE(app_.runtime_state->shutting_down.load());
  EXPECT_EQ(error("storage_cancel_exit", R"({"message":"x"})"), "OK null");  // no exit requested

  // Without a generation there is nothing to match, and the exit goes ahead even though none was
  // requested.
  EXPECT_EQ(error("storage_finish_exit", "{}"), "OK null");
  ASSERT_EQ(exit_code.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(exit_code.get(), 0);
  EXPECT_TRUE(app_.runtime_state->shutting_down.load());
}

TEST_F(Commands, ExitWithoutAMainWindowFlushesAndProceeds) {
  std::promise<int> ended;
  auto exit_code = ended.get_future();
  app_.end_loop = [&](int code) { ended.set_value(code); };
  app_.make_funnel();
  app_.request_exit(0);  // held by storage, which finishes by itself without a window
  ASSERT_EQ(exit_code.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(exit_code.get(), 0);
  EXPECT_TRUE(app_.runtime_state->shutting_down.load());
  // The flag shows that storage completed its part, not merely that the loop ended.
  EXPECT_TRUE(app_.states.get<storage::StorageState>().exit_done.load());
}

TEST_F(Commands, ASystemExitDoesNotWaitForAPageThatNeverAnswers) {
  std::promise<int> ended;
  auto exit_code = ended.get_future();
  app_.end_loop = [&](int code) { ended.set_value(code); };
  app_.main_window_created = true;  // the flush script goes nowhere: no page runs it
  // A short grace period keeps the test quick. It has to stay well below the ten seconds waited
  // for the exit code, or the test would fail before the grace runs out.
  app_.system_exit_grace = 200ms;
  app_.make_funnel();
  app_.request_system_exit(0);
  ASSERT_EQ(exit_code.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(exit_code.get(), 0);
  EXPECT_TRUE(app_.runtime_state->shutting_down.load());
}

TEST_F(Commands, StorageDialogsAnswerTheChosenPathOrNull) {
  // Without a chooser all three commands give the same error. The cases below cover only the two
  // storage commands; the project directory change has its own test.
  for (const char* command :
       {"storage_backup_path", "storage_pick_directory", "project_directory_change"}) {
    EXPECT_EQ(error(command, "{}"), app::kNoFileDialogs) << command;
  }
  use_fake_chooser();
  using desktop::FileDialogKind;
  struct Case {
    std::string command;
    // Holds one of three outcomes: a path, an empty optional for a cancelled dialog, or a failure
    // whose message becomes the command's error.
    desktop::FileChoice choice;
    std::string answer;
  };
  // In the last case each invalid byte is replaced on its own, so two bytes give two U+FFFD. The
  // literal is split before "b" because a hex escape would otherwise take that letter as another
  // digit.
  const std::vector<Case> cases = {
      {"storage_backup_path", std::optional<std::string>("/home/u/备份/quorvane-backup.sqlite3"),
       R"(OK "/home/u/备份/quorvane-backup.sqlite3")"},
      {"storage_backup_path", std::optional<std::string>(), "OK null"},
      {"storage_backup_path", common::fail("所选位置不是本地路径"), "所选位置不是本地路径"},
      {"storage_pick_directory", std::optional<std::string>("/mnt/聊天数据"), R"(OK "/mnt/聊天数据")"},
      {"storage_pick_directory", std::optional<std::string>(), "OK null"},
      {"storage_pick_directory", std::optional<std::string>("/mnt/a\xff\xfe" "b"),
       "OK \"/mnt/a\uFFFD\uFFFDb\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.answer);
    const auto [answer, shown_dialog] = answer_dialog(c.command, c.choice);
    EXPECT_EQ(answer, c.answer);
    if (c.command == "storage_backup_path") {
      EXPECT_EQ(shown_dialog.dialog.kind, FileDialogKind::save_file);
      EXPECT_EQ(shown_dialog.dialog.title, "备份聊天数据库");
      EXPECT_EQ(shown_dialog.dialog.suggested_name, "quorvane-backup.sqlite3");
    } else {
      EXPECT_EQ(shown_dialog.dialog.kind, FileDialogKind::pick_folder);
      EXPECT_EQ(shown_dialog.dialog.title, "选择聊天数据保存目录");
      EXPECT_EQ(shown_dialog.dialog.suggested_name, "");
    }
  }
}

TEST_F(Commands, ProjectDirectoryCommands) {
  EXPECT_EQ(error("project_directory_info", "{}"), R"(OK {"directory":null})");
  EXPECT_EQ(error("project_directory_open", "{}"), "尚未选择项目根目录");

  // The change asks for the folder; cancelled, nothing is written.
  use_fake_chooser();
  // The settings file must not exist after the cancelled dialog, which shows that cancelling
  // leaves the earlier state alone.
  const auto config = home_.root() / "config/ai.quorvane.desktop/projects.json";
  const auto [cancelled, dialog] =
      answer_dialog("project_directory_change", std::optional<std::string>());
  EXPECT_EQ(cancelled, "OK null");
  EXPECT_EQ(dialog.dialog.kind, desktop::FileDialogKind::pick_folder);
  EXPECT_EQ(dialog.dialog.title, "选择项目保存位置");
  EXPECT_FALSE(std::filesystem::exists(config));
  const auto chosen = home_.root() / "chosen";
  // The folder has to exist, because std::filesystem::canonical, used for the expected text,
  // throws on a missing path.
  std::filesystem::create_directories(chosen);
  const auto [changed, unused] =
      answer_dialog("project_directory_change", std::optional<std::string>(chosen.string()));
  // The answer carries the canonical path, so the comparison also holds where the temporary
  // directory is reached through a symbolic link.
  EXPECT_EQ(changed, R"(OK {"directory":")" + std::filesystem::canonical(chosen).string() + R"("})");
  EXPECT_EQ(error("project_directory_info", "{}"), changed);

  const auto root = home_.root() / "projects";
  std::filesystem::create_directories(root);
  std::filesystem::create_directories(home_.root() / "config/ai.quorvane.desktop");
  // Replaces the settings behind the application's back with another directory. The next query
  // must return the new one, so the answer has to come from the file and not from a value
  // remembered from the earlier change.
  std::ofstream(home_.root() / "config/ai.quorvane.desktop/projects.json")
      << R"({"default":false,"directory":")" << root.string() << R"("})";
  EXPECT_EQ(error("project_directory_info", "{}"),
            R"(OK {"directory":")" + std::filesystem::canonical(root).string() + R"("})");
}

}  // namespace
