/*
 * Turns a request for a terminal process into a running child whose output and exit travel back as
 * events. plan() settles the command line, folder, search path, environment and size; spawn()
 * starts that plan, enters the process in the session's table and gives it two threads. The reader
 * forwards output until the terminal ends. The waiter learns the exit status, removes the table
 * entry, joins the reader and sends the exit event last, so no output follows it. A start that
 * fails halfway kills and reaps the child before the error is returned.
 */
#include "node_runtime/process/spawn.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <future>
#include <iterator>
#include <map>
#include <thread>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

#include "common/c_text.hpp"
#include "common/json.hpp"
#include "common/workers.hpp"
#include "node_runtime/process/actions.hpp"
#include "node_runtime/process/output_cleaner.hpp"
#include "node_runtime/process/ports.hpp"
#include "node_runtime/process/process.hpp"
#include "node_runtime/process/shell_startup.hpp"

extern char** environ;

namespace node_runtime::process {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;

constexpr std::size_t kReadSize = 8192;

// Decodes the code point at s[i] (valid UTF-8, as every JSON string is) and advances i.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto lead = static_cast<unsigned char>(s[i++]);
  // The lead byte tells how many bytes follow and which of its own bits count. U+3000 is E3 80 80:
  // 0xE3 gives two more bytes and the bits 3, then 3 << 6 = 0xC0, then 0xC0 << 6 = 0x3000.
  int extra = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC0 ? 1 : 0;
  char32_t cp = extra == 3 ? lead & 0x07 : extra == 2 ? lead & 0x0F : extra == 1 ? lead & 0x1F : lead;
  while (extra-- > 0 && i < s.size()) cp = (cp << 6) | (static_cast<unsigned char>(s[i++]) & 0x3F);
  return cp;
}

bool is_unicode_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

// Returns a view into `s`, valid only as long as its text. "  npm run" gives start 2 and end 5, so
// "npm"; for empty or all-space text `start` stays at the size and the result is empty.
std::string_view first_word(std::string_view s) {
  std::size_t i = 0;
  std::size_t start = s.size();
  while (i < s.size()) {
    const std::size_t at = i;
    if (!is_unicode_space(next_code_point(s, i))) {
      start = at;
      break;
    }
  }
  std::size_t end = s.size();
  for (i = start; i < s.size();) {
    // next_code_point() moves `i` past the character, so the offset is kept first: the word must
    // end before the first byte of a space that may be several bytes long.
    const std::size_t at = i;
    if (is_unicode_space(next_code_point(s, i))) {
      end = at;
      break;
    }
  }
  return s.substr(start, end - start);
}

// Refuses an empty path, a bare root, and a name such as "node" that has no folder to put into
// PATH.
common::Result<fs::path> node_directory(const Host& session) {
  const fs::path node = session.node();
  if (!node.has_relative_path() || node.parent_path().empty()) return common::fail("Node 路径无效");
  return node.parent_path();
}

// The order of the cases counts: an interactive shell request wins over `command`. `*flag` is read
// unchecked, which holds because plan() makes a shell without a flag interactive, and that case
// returns earlier.
common::Result<CommandLine> command_line(const Host& session, const std::string& command,
                                         const std::vector<std::string>& args, bool interactive_shell,
                                         bool shell, bool interactive, std::optional<std::size_t> flag) {
  if (interactive_shell) return CommandLine{session.user_shell().string(), {"-l", "-i"}};
  if (shell && interactive) return CommandLine{command, {"--noprofile", "--norc", "-i"}};
  if (shell) {
    // The script text must follow the flag. {"-lc", "ls"} has flag 0 and size 2, which passes;
    // {"-lc"} alone fails.
    if (*flag + 1 >= args.size()) return common::fail("缺少命令内容");
    return CommandLine{command, {args[*flag], args[*flag + 1]}};
  }
  if (command == "npm" || command == "npx") {
    auto dir = node_directory(session);
    if (!dir) return common::fail(dir.error());
    // For a node at /x/bin/node this is /x/bin/../lib/node_modules/npm/bin/npm-cli.js. Running it
    // with the session's node settles which Node.js is used; without that file the command stays a
    // plain name.
    const fs::path script =
        *dir / ".." / "lib" / "node_modules" / "npm" / "bin" / (command == "npm" ? "npm-cli.js" : "npx-cli.js");
    std::error_code ec;
    if (fs::is_regular_file(script, ec)) {
      CommandLine line{session.node().string(), {script.string()}};
      line.args.insert(line.args.end(), args.begin(), args.end());
      return line;
    }
    return CommandLine{command, args};
  }
  if (command == "node") return CommandLine{session.node().string(), args};
  return CommandLine{command, args};
}

common::Result<std::string> join_search_path(const std::vector<std::string>& entries) {
  std::string joined;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // A colon inside an entry would be read back from PATH as two entries, so the whole list is
    // refused.
    if (entries[i].find(':') != std::string::npos) return common::fail("path segment contains separator `:`");
    if (i > 0) joined.push_back(':');
    joined += entries[i];
  }
  return joined;
}

// plan() sets an owner for ssh only, so those events go to the client that asked and the others
// take the session's general route.
void deliver(Host& session, const std::optional<std::string>& owner, common::json::Event event) {
  if (owner) {
    session.send_owned_to(*owner, std::move(event));
  } else {
    session.send_owned(std::move(event));
  }
}


// {"bytes": [<byte values>], "id": <id>, "type": "output"}, the bytes kept as bytes: a sink
// that writes the event as text never builds the list of values.
common::json::Event output_event(const std::string& id, std::span<const std::uint8_t> bytes) {
  json::object event;
  event["type"] = "output";
  event["id"] = id;
  return common::json::Event(std::move(event), "bytes",
                             std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Runs on the "pty-reader" thread. `terminal` is this job's own duplicate of the master, so its
// reads do not depend on when the Process closes its descriptors.
struct ReaderJob {
  std::shared_ptr<Host> session;
  Fd terminal;
  std::string id;
  std::optional<std::string> owner;
  bool interactive;
  bool scan_ports;
  // True once the process is fully started; false when spawn() gives it up.
  std::shared_future<bool> go;

  void operator()() {
    if (!go.get()) return;
    OutputCleaner cleaner;
    std::string pending;
    ports::OpenedPorts opened;
    std::array<std::uint8_t, kReadSize> buffer{};
    std::vector<std::uint8_t> cleaned;
    if (interactive) {
      const auto* marker = reinterpret_cast<const std::uint8_t*>(kInteractiveMarker.data());
      deliver(*session, owner, output_event(id, {marker, kInteractiveMarker.size()}));
    }
    auto next_check = std::chrono::steady_clock::now();
    for (;;) {
      // A blocking read would delay the port check for as long as the process is silent, so with
      // ports open the loop polls first. A false result only means try again.
      if (!opened.empty() && !wait_for_output(opened, next_check)) continue;
      const ssize_t n = ::read(terminal.get(), buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      // On Linux, reading the master fails with EIO once the last holder of the terminal's other
      // side has closed it, so an error is an ordinary end here, like 0.
      if (n <= 0) break;
      const std::span<const std::uint8_t> chunk(buffer.data(), static_cast<std::size_t>(n));
      if (scan_ports) ports::consume(*session, chunk, pending, opened);
      // Interactive output goes out byte for byte, since a terminal needs its control sequences;
      // other output passes through the cleaner, which may leave nothing to send.
      if (interactive) {
        deliver(*session, owner, output_event(id, chunk));
        continue;
      }
      cleaner.clean_into(chunk, cleaned);
      if (!cleaned.empty()) deliver(*session, owner, output_event(id, cleaned));
    }
    terminal.reset();
    if (!interactive) {
      // The cleaner can still hold bytes of an unfinished piece when the terminal ends. They are
      // sent here, before the waiter's join returns and the exit event goes out.
      const auto tail = cleaner.finish();
      if (!tail.empty()) deliver(*session, owner, output_event(id, tail));
    }
    ports::close_opened(*session, opened);
  }

  // While the process has ports open, waits for output at most until `next_check`; once that
  // has come, closes those nothing listens on any more and sets the next check. True when the
  // terminal has something to read (or has ended).
  bool wait_for_output(ports::OpenedPorts& opened, std::chrono::steady_clock::time_point& next_check) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= next_check) {
      // Without a list of listening ports nothing is closed this time, and the next check is still
      // set.
      if (const auto listening = ports::listening_ports()) ports::close_unheard(*session, opened, *listening);
      next_check = now + ports::kListenCheckInterval;
      // With no port left there is nothing to time, so the caller goes straight to a blocking
      // read.
      if (opened.empty()) return true;
    }
    // Rounded up: 0.4 ms cut down to 0 would make poll() return at once and the loop spin until
    // the check is due.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next_check - now);
    pollfd ready{terminal.get(), POLLIN, 0};
    const int polled = ::poll(&ready, 1, static_cast<int>(wait.count()));
    // A timeout or a signal gives false and the loop comes round again. Another poll error gives
    // true, so that read() meets the terminal's state and decides.
    return polled > 0 || (polled < 0 && errno != EINTR);
  }
};

// Runs on the "pty-waiter" thread. It holds the killer and not the Process, so it does not keep
// the Process alive; `identity` is only compared, never followed.
struct WaiterJob {
  std::shared_ptr<Host> session;
  std::shared_ptr<common::Guarded<Killer>> killer;
  const Process* identity;
  pid_t pid;
  std::thread reader;
  std::string id;
  std::optional<std::string> owner;

  void operator()() {
    // Stays 1 for a child ended by a signal, reached by a kill, or not waited for successfully.
    std::uint64_t code = 1;
    siginfo_t info{};
    int waited;
    do {
      // WNOWAIT reports the end but leaves the child unreaped, which keeps its pid reserved until
      // waitpid() below.
      waited = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
    } while (waited != 0 && errno == EINTR);
    bool killed = false;
    // This comes before the reaping, so whoever takes the lock once the pid is free for reuse
    // finds the end already marked.
    if (auto held = killer->lock()) {
      // While the child is a zombie its pid cannot be reused: end the rest of its session.
      if (waited == 0) (*held)->end_session();
      (*held)->mark_ended();
      killed = (*held)->killed();
    }
    int status = 0;
    pid_t reaped;
    do {
      reaped = ::waitpid(pid, &status, 0);
    } while (reaped < 0 && errno == EINTR);
    // A child that a kill reached ends by the kill, even where its handler chose a status.
    if (waited == 0 && reaped == pid && WIFEXITED(status) && !killed) {
      code = static_cast<std::uint64_t>(WEXITSTATUS(status));
    }

    std::shared_ptr<Process> removed;
    if (auto table = session->processes().lock()) {
      const auto it = (*table)->find(id);
      // The id may by now belong to another process, so the entry goes only if it is the very one
      // this job waits for.
      if (it != (*table)->end() && it->second.get() == identity) {
        // Moved out so that closing the terminal, and perhaps destroying the Process, happens
        // after the table's lock is released.
        removed = std::move(it->second);
        (*table)->erase(it);
      }
    }
    if (removed) removed->close_terminal();
    removed.reset();
    if (reader.joinable()) reader.join();

    json::object event;
    event["type"] = "exit";
    event["id"] = id;
    event["code"] = code;
    deliver(*session, owner, std::move(event));
  }
};

// Kills and reaps a child that has no running waiter; with one, both would wait for the same pid.
// It blocks until the child is gone.
void abandon(Process& process, pid_t pid) {
  if (auto held = process.killer->lock()) {
    (*held)->kill_all();
    (*held)->mark_ended();
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

}  // namespace

// Matches exact spellings only: "/usr/bin/bash" or "zsh" is handled as an ordinary command with
// its arguments as given.
bool is_shell_command(std::string_view command) {
  return command == "bash" || command == "sh" || command == "/bin/sh" || command == "/bin/bash" ||
         command == "cmd.exe";
}

bool is_command_flag(std::string_view arg) { return arg == "-lc" || arg == "-c" || arg == "/C"; }

common::Result<Plan> plan(const Host& session, std::string_view caller, const SpawnRequest& request) {
  const bool ssh = request.ssh;
  const std::string& command = request.command;
  const std::vector<std::string>& args = request.args;
  const bool interactive_shell = request.interactive_shell;
  const bool shell = is_shell_command(command);
  std::optional<std::size_t> flag;
  // The first flag wins; a later "-c" may be an argument of the script itself.
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (is_command_flag(args[i])) {
      flag = i;
      break;
    }
  }
  // "bash" without a command flag is a prompt, "bash -lc ls" is not. The result also selects raw
  // or cleaned output and the TERM value.
  const bool interactive = ssh || interactive_shell || (shell && !flag);
  bool npm = command == "npm" || command == "npx";
  // Looks at the first word of the script only: "npm ci && ls" counts as npm, "cd app && npm ci"
  // does not.
  if (!npm && shell && flag && *flag + 1 < args.size()) {
    const auto word = first_word(args[*flag + 1]);
    npm = word == "npm" || word == "npx";
  }

  Plan result;
  result.id = request.id;
  result.ssh = ssh;
  result.interactive = interactive;
  result.npm = npm;
  if (ssh) result.owner = std::string(caller);
  Launch& launch = result.launch;

  // Command line and working directory.
  if (ssh) {
    auto command_for_ssh = session.ssh_command(request.ssh_target);
    if (!command_for_ssh) return common::fail(command_for_ssh.error());
    launch.line = std::move(command_for_ssh->line);
    launch.cwd = std::move(command_for_ssh->cwd);
  } else {
    auto line = command_line(session, command, args, interactive_shell, shell, interactive, flag);
    if (!line) return common::fail(line.error());
    launch.line = std::move(*line);
    auto cwd = session.scoped(request.cwd);
    if (!cwd) return common::fail(cwd.error());
    launch.cwd = std::move(*cwd);
  }
  std::error_code ec;
  if (!fs::is_directory(launch.cwd, ec)) return common::fail("终端工作目录不存在或不是文件夹");

  // Search path.
  std::vector<std::string> entries;
  // Earlier entries win in a PATH search, so the project's tools come first. node_modules/.bin is
  // added even when absent, so commands installed later are found.
  if (!ssh && interactive_shell) {
    const fs::path venv = launch.cwd / ".venv";
    if (fs::is_regular_file(venv / "pyvenv.cfg", ec) && fs::is_directory(venv / "bin", ec)) {
      entries.push_back((venv / "bin").string());
    }
    entries.push_back((launch.cwd / "node_modules" / ".bin").string());
  }
  if (!ssh) {
    entries.push_back(session.tools().string());
    auto node_dir = node_directory(session);
    if (!node_dir) return common::fail(node_dir.error());
    entries.push_back(node_dir->string());
    if (const auto python = session.python();
        python && python->has_relative_path() && !python->parent_path().empty()) {
      entries.push_back(python->parent_path().string());
    }
  }
  // For ssh these are the only entries.
  for (auto& entry : session.command_path()) entries.push_back(std::move(entry));
  auto search_path = join_search_path(entries);
  if (!search_path) return common::fail(search_path.error());
  launch.search_path = std::move(*search_path);

  // Environment.
  std::map<std::string, std::string> env;
  for (char** var = environ; var != nullptr && *var != nullptr; ++var) {
    const std::string_view text(*var);
    // Split at the first "=", so "A=b=c" gives the name A and the value "b=c"; text without a name
    // is skipped.
    const auto eq = text.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    env.insert_or_assign(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
  }
  // Searches the request and not `env`, so a variable merely inherited from this process does not
  // count as chosen by the client.
  const auto given = [&request](std::string_view name) -> const EnvEntry* {
    for (const auto& entry : request.env) {
      if (entry.name == name) return &entry;
    }
    return nullptr;
  };
  for (const auto& entry : request.env) {
    // A name "A=B" with the value "c" would reach the child as "A=B=c", which reads as the
    // variable A.
    if (entry.name.empty() || entry.name.find('=') != std::string::npos) {
      return common::fail("环境变量名无效: " + entry.name);
    }
    env.insert_or_assign(entry.name, entry.value);
  }
  if (npm && given("NPM_CONFIG_PROGRESS") == nullptr && given("npm_config_progress") == nullptr) {
    env.insert_or_assign("NPM_CONFIG_PROGRESS", "false");
    env.insert_or_assign("npm_config_progress", "false");
  }
  // Set after the request's variables, so PATH and TERM from the request are replaced; so are CI
  // and NO_COLOR when not interactive.
  env.insert_or_assign("PATH", launch.search_path);
  if (interactive) {
    env.insert_or_assign("TERM", "xterm-256color");
  } else {
    env.insert_or_assign("TERM", "dumb");
    env.insert_or_assign("CI", "1");
    env.insert_or_assign("NO_COLOR", "1");
  }
  if (!ssh) {
    const EnvEntry* given_options = given("NODE_OPTIONS");
    std::string node_options = given_options != nullptr && given_options->text ? given_options->value : "";
    node_options += " --require ";
    // Node.js splits NODE_OPTIONS at spaces but honours double quotes with backslash escapes, so
    // the path is written as a JSON string: /a b/hook.js becomes "/a b/hook.js" in quotes.
    common::json::write_string(node_options, session.hook().string());
    env.insert_or_assign("NODE_OPTIONS", std::move(node_options));
  }
  // A login shell's profile may set PATH outright; its start-up puts ours back in front.
  if (!ssh) keep_search_path(launch.line, env, launch.cwd);
  // Flattened only now, because keep_search_path() may still change the map.
  launch.env.reserve(env.size());
  for (const auto& [key, value] : env) launch.env.push_back(key + "=" + value);

  // Terminal size.
  // Bounded as "resize" bounds them: a size the client cannot have meant is never cut to its
  // low bits.
  launch.rows = resize_rows(request.rows);
  launch.cols = resize_cols(request.cols);
  return result;
}

common::Result<json::value> spawn(const std::shared_ptr<Host>& session, std::string_view caller,
                                  const SpawnRequest& request) {
  auto planned = plan(*session, caller, request);
  if (!planned) return common::fail(planned.error());
  auto started = start(planned->launch);
  if (!started) return common::fail(started.error());
  const pid_t pid = started->pid;

  auto reader_fd = started->master.duplicate();
  auto writer_fd = started->master.duplicate();
  auto anchor_fd = started->master.duplicate();
  // Built even if a duplicate failed, with an empty Fd in its place, because abandon() needs the
  // Process and its killer to end the child.
  auto process = std::make_shared<Process>(
      planned->owner, pid, writer_fd ? std::move(*writer_fd) : Fd(), std::move(started->master),
      started->tty, anchor_fd ? std::move(*anchor_fd) : Fd(), std::move(started->token),
      std::move(started->group), planned->interactive);
  for (const auto* fd : {&reader_fd, &writer_fd, &anchor_fd}) {
    if (!*fd) {
      abandon(*process, pid);
      return common::fail(fd->error());
    }
  }

  std::string refused;
  if (auto table = session->processes().lock()) {
    // Checked under the same lock as the insertion, so two requests with one id cannot both pass.
    const bool sink_alive = !request.ssh || session->has_live_sink(caller);
    if (sink_alive && !session->closed() && !(*table)->contains(planned->id)) {
      (*table)->emplace(planned->id, process);
    } else {
      refused = "终端已关闭或标识已存在";
    }
  } else {
    refused = table.error();
  }
  if (!refused.empty()) {
    // The table's lock is already released here; waiting for the child to die must not hold up
    // other users of the table.
    abandon(*process, pid);
    return common::fail(std::move(refused));
  }

  // The reader starts reading only once the waiter runs too: a process given up here has
  // sent nothing.
  std::promise<bool> go;
  auto reader = common::start_thread("pty-reader", ReaderJob{session, std::move(*reader_fd), planned->id,
                                                             planned->owner, planned->interactive, !request.ssh,
                                                             go.get_future().share()});
  // A placeholder failure: if the reader did not start, the waiter is never tried and the reader's
  // error is the one returned.
  common::Result<std::thread> waiter = common::fail(std::string());
  if (reader) {
    // The waiter owns the reader (and joins it) only once it runs.
    auto handed = std::make_shared<std::thread>(std::move(*reader));
    // The thread is handed over through a shared pointer because destroying a joinable std::thread
    // ends the program. If the waiter fails to start, the reader is still there to be taken back
    // and joined.
    waiter = common::start_thread("pty-waiter", [handed, job = WaiterJob{session, process->killer, process.get(), pid,
                                                                         std::thread(), planned->id,
                                                                         planned->owner}]() mutable {
      job.reader = std::move(*handed);
      job();
    });
    if (!waiter) *reader = std::move(*handed);
  }
  if (reader && waiter) {
    go.set_value(true);
    // Nobody joins the waiter; its shared pointer keeps the session alive until the exit event is
    // sent.
    waiter->detach();
    return json::value(true);
  }
  // Must come before the join: the reader is blocked on `go` and returns without reading when it
  // gets false.
  go.set_value(false);
  if (reader) reader->join();
  if (auto table = session->processes().lock()) {
    const auto it = (*table)->find(planned->id);
    if (it != (*table)->end() && it->second == process) (*table)->erase(it);
  }
  abandon(*process, pid);
  process->close_terminal();
  return common::fail(reader ? waiter.error() : reader.error());
}

}  // namespace node_runtime::process
