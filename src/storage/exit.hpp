// The exit flush handshake: the application's exit is held until the page has written its
// queued chat records and the database's write-ahead log is checkpointed.
//
// Every way of quitting ends in one exit request that the shell's run-event hook passes to
// request_exit() on the main thread. The first request is held: the page is asked, by a
// script run in the window "main", to flush and confirm. The page answers with the IPC
// command storage_finish_exit (checkpoint, agent sessions shut down, exit) or
// storage_cancel_exit (the user is asked whether to quit anyway). A page that does not
// answer within the page time-out is treated as a cancellation. The exit generation names
// each attempt, so late answers from an earlier attempt change nothing.
//
// The flags and the counter live in StorageState; every decision is one atomic step, so any
// thread may call these functions. The GUI work (script evaluation, the question, the
// exit itself) goes through ExitHost, which the shell implements.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/result.hpp"
#include "storage/state.hpp"

namespace storage {

struct ExitQuestion {
  std::string title;    // "退出前保存未完成"
  std::string text;     // "聊天数据未能确认保存完成：<message>\n退出可能丢失尚未保存的记录。是否仍然退出？"
  std::string confirm;  // "仍然退出"
  std::string cancel;   // "返回并保留记录"
};

// What the exit handshake needs of the shell. Implementations post GTK work to the main
// thread themselves; none of these calls may block on the main thread.
class ExitHost {
 public:
  virtual ~ExitHost() = default;
  // True when the window "main" exists.
  virtual bool has_main_window() = 0;
  // True once the page of the window "main" has finished loading, and false again from an
  // end of its web process until a page has loaded anew. Otherwise no page of ours runs
  // there that could answer the exit script (a script handed to a page still loading runs in
  // a document that the load then replaces; a page whose process ended runs nothing), and
  // what such a page held is not in it any more.
  virtual bool main_page_loaded() = 0;
  // Hands `script` to the page of the window "main" for evaluation. Fails when there is no
  // such window or the script could not be handed over; the script's own outcome is not
  // waited for.
  virtual common::Status evaluate_in_main(const std::string& script) = 0;
  // Shows, un-minimises and focuses the window "main"; failures are ignored.
  virtual void present_main() = 0;
  // Shows the native question (attached to "main" when it exists) and returns at once.
  // `answer` is called exactly once, on any thread: true for the confirming button, false
  // for any other outcome. Dropping `answer` uncalled counts as false.
  virtual void ask(const ExitQuestion& question, std::function<void(bool)> answer) = 0;
  // Stops the agent sessions and their processes. Blocking; called on the blocking pool.
  virtual void shutdown_sessions() = 0;
  // Asks the application to exit with `code`; this raises a new exit request, which
  // request_exit() then lets through.
  virtual void exit_application(int code) = 0;
};

struct ExitTimings {
  std::chrono::milliseconds page = std::chrono::seconds(15);     // page answer watchdog
  std::chrono::milliseconds sessions = std::chrono::seconds(5);  // agent session shutdown
};

inline constexpr std::string_view kExitCancelledScript =
    "window.dispatchEvent(new Event('qvx-storage-exit-cancelled'))";
inline constexpr std::string_view kExitTimeoutMessage = "退出前保存等待超时，界面可能已无响应";

// The page script of exit attempt `generation`: calls window.__QVX_SQLITE_FLUSH__(G) when
// the page defines it, else invokes storage_finish_exit {generation: G}; any rejection
// invokes storage_cancel_exit {message, generation: G}.
std::string exit_script(std::uint64_t generation);

// Called by the run-event hook for every exit request, on the main thread; never blocks.
// Returns false when the exit may go through (the storage exit has completed), true to hold
// it. The first call starts an attempt: generation + 1, then the script in "main" with its
// watchdog, or, without a main window or before its page has loaded, the finish directly
// (whose failure asks the user).
// Later calls while the attempt runs only answer true.
bool request_exit(const std::shared_ptr<StorageState>& state,
                  const std::shared_ptr<ExitHost>& host, ExitTimings timings = {});

// The page of the window "main" is gone: its web process ended, and no page has loaded there
// again yet (ExitHost::main_page_loaded() answers false until one has). An attempt that waits
// for the page's answer (requested, not done, no question open) finishes without it, as
// request_exit() does without a page: flush, finish, or on a failed flush the question.
// Otherwise nothing. Any thread; never blocks.
void page_gone(const std::shared_ptr<StorageState>& state, const std::shared_ptr<ExitHost>& host,
               ExitTimings timings = {});

// IPC command storage_finish_exit {generation?}: flushes through the storage thread
// ([{"kind":"flush"}]); fails with the flush's error (or "退出前保存失败"), or with
// "本次退出已取消" when `generation` is given and is not the current one (after flushing);
// otherwise finishes the exit and succeeds. It does not look at whether an exit was requested.
boost::asio::awaitable<common::Status> storage_finish_exit(
    std::shared_ptr<StorageState> state, std::shared_ptr<ExitHost> host,
    std::optional<std::uint64_t> generation, ExitTimings timings = {});

// IPC command storage_cancel_exit {message?, generation?}: honoured only while an exit is
// requested, not done, no question is open and the generation is absent or current. Then
// asks the user; "仍然退出" finishes the exit without a flush, any other outcome keeps the
// application running (generation + 1, flags cleared, the page told by
// kExitCancelledScript). Completes after the answer, or at once when not honoured.
boost::asio::awaitable<void> storage_cancel_exit(std::shared_ptr<StorageState> state,
                                                 std::shared_ptr<ExitHost> host,
                                                 std::optional<std::string> message,
                                                 std::optional<std::uint64_t> generation,
                                                 ExitTimings timings = {});

// Generation + 1, the agent sessions shut down (waiting at most `timings.sessions`, then
// "项目进程清理超时，继续退出客户端" on standard error), exit_done set, exit with code 0.
boost::asio::awaitable<void> finish_exit(std::shared_ptr<StorageState> state,
                                         std::shared_ptr<ExitHost> host, ExitTimings timings = {});

}  // namespace storage
