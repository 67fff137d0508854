// An SSH terminal end to end: the host comes from the editor's settings, the runtime runs the
// system's OpenSSH client in a pseudo-terminal against an OpenSSH server that this test starts
// on 127.0.0.1 with keys of its own, and a command typed into the terminal answers.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include <boost/json.hpp>

#include "../support/processes.hpp"
#include "common/json.hpp"
#include "node_runtime/dispatch.hpp"
#include "node_runtime/process/process.hpp"
#include "node_runtime/sessions/session.hpp"
#include "sys/child.hpp"
#include "temp_home.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using testing_home::TempHome;

// Upper limit for server start-up and for each wait on the inbox. The waits end as soon as their
// condition holds, so a generous value costs time only when something fails.
constexpr auto kPatience = 30s;

// Taken from the account database and not from USER, because the SSH server looks the login up as
// an account. Empty if the user id has no entry.
std::string current_user() {
  const passwd* pw = ::getpwuid(::getuid());
  return pw != nullptr ? pw->pw_name : "";
}

// Writes `key` and `key`.pub. The empty passphrase after -N keeps ssh-keygen and later the client
// from prompting. The function returns void because the ASSERT macros need that.
void keygen(const fs::path& key) {
  auto made = sys::child::run_bounded("/usr/bin/ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-f", key.string()},
                                      std::chrono::seconds(30), true);
  ASSERT_TRUE(made.has_value()) << made.error().text;
  ASSERT_TRUE(made->success()) << made->err;
}

// Binding with sin_port left at zero makes the kernel choose a port, which getsockname then reads
// back. The socket is closed before returning, so another process may take the port before sshd
// does; launch() detects that and start() tries again. Returns 0 on failure.
std::uint16_t free_port() {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(s);
    return 0;
  }
  ::close(s);
  return ntohs(address.sin_port);
}

// A completed connection shows that something is listening on the port. It is closed at once
// without exchanging any data.
bool accepts(std::uint16_t port) {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(s);
  return ok;
}

std::string first_line(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  return line;
}

// An OpenSSH server on 127.0.0.1 that lets the current user in with the client key `dir`/client.
// sshd cannot listen on port 0, so a port the system handed out a moment ago is used.
class SshServer {
 public:
  // The folder must exist already: keys, configuration and log are all written into it.
  explicit SshServer(fs::path dir) : dir_(std::move(dir)) {}
  ~SshServer() {
    // The guard matters beyond skipping work: kill with -1 would signal every process this user
    // may signal. Waiting afterwards reaps the child and makes sure the server is gone before its
    // folder is removed.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }

  // Meant to be called once per folder, since copy_file throws when authorized_keys exists. An
  // authorized_keys line has the same form as a .pub file, so a plain copy admits the client key.
  void start() {
    keygen(dir_ / "host_key");
    keygen(dir_ / "client_key");
    fs::copy_file(dir_ / "client_key.pub", dir_ / "authorized_keys");
    // A server started by root insists on its privilege-separation folder; the package's
    // service would create it at boot.
    if (::geteuid() == 0) {
      ::mkdir("/run/sshd", 0755);
    }
    // Each attempt picks a new port. launch() leaves pid_ at -1 when its server did not come up,
    // which keeps the loop going for up to five tries.
    for (int attempt = 0; attempt < 5 && pid_ <= 0; ++attempt) launch();
    ASSERT_GT(pid_, 0) << TempHome::read(dir_ / "sshd.log");
  }

  std::uint16_t port() const { return port_; }
  fs::path client_key() const { return dir_ / "client_key"; }
  std::string known_host() const {
    return "[127.0.0.1]:" + std::to_string(port_) + " " + first_line(dir_ / "host_key.pub");
  }

 private:
  // Sets pid_ only once the server accepts connections. On the other ways out the child has been
  // reaped, so a retry leaves no process behind.
  void launch() {
    port_ = free_port();
    const fs::path config = dir_ / "sshd_config";
    // Only key logins are left on, with root allowed by key in case the tests run as root.
    // StrictModes is off because sshd would otherwise check the ownership and modes of the
    // temporary folders and might refuse the key.
    TempHome::write(config, "ListenAddress 127.0.0.1:" + std::to_string(port_) + "\n" +
                                "HostKey " + (dir_ / "host_key").string() + "\n" +
                                "AuthorizedKeysFile " + (dir_ / "authorized_keys").string() + "\n" +
                                "PidFile none\nUsePAM no\nStrictModes no\nPrintMotd no\nPrintLastLog no\n"
                                "PasswordAuthentication no\nKbdInteractiveAuthentication no\n"
                                "PermitRootLogin prohibit-password\nUseDNS no\n");
    // Built before the fork so that the child has no strings to allocate and goes straight to
    // open, dup2 and exec.
    const std::string log = (dir_ / "sshd.log").string();
    const pid_t pid = ::fork();
    if (pid == 0) {
      // O_APPEND keeps the messages of earlier attempts in the same log. With -e sshd logs to
      // stderr, which is redirected here, and with -D it stays in the foreground, so the forked
      // pid remains the server's.
      const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      ::dup2(out, 2);
      ::execl("/usr/sbin/sshd", "/usr/sbin/sshd", "-D", "-e", "-f", config.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < deadline) {
      if (accepts(port_)) {
        pid_ = pid;
        return;
      }
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) return;  // the port was taken meanwhile
      std::this_thread::sleep_for(20ms);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }

  fs::path dir_;
  std::uint16_t port_ = 0;
  // Stays at -1 until a server answers. Both the retry loop and the destructor rely on this.
  pid_t pid_ = -1;
};

// What one client receives.
struct Inbox {
  // Guards output and exit_code, which the event sink fills while the test waits.
  std::mutex mutex;
  std::condition_variable changed;
  // Everything received so far. It is not cleared between commands, so a search must look for text
  // that earlier steps cannot have produced.
  std::string output;
  std::optional<std::int64_t> exit_code;

  // `done` runs with the mutex held and must not lock it again. It is tested before the first
  // wait, so an event that arrived earlier still counts. Returns false if the condition does not
  // hold by the time limit.
  template <class Done>
  bool wait(Done done) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, kPatience, [&] { return done(*this); });
  }
};

// The kernel ends each argument with a NUL byte. For "ssh\0-t\0" the byte at index 3 yields "ssh"
// and moves start to 4, and the one at index 6 yields "-t". Splitting this way keeps empty
// arguments and arguments with spaces intact.
std::vector<std::string> command_line_of(pid_t pid) {
  const std::string raw = test_support::proc_file(pid, "cmdline");
  std::vector<std::string> args;
  std::size_t start = 0;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\0') {
      args.push_back(raw.substr(start, i - start));
      start = i + 1;
    }
  }
  return args;
}

TEST(SpawnSsh, EditorConfiguredHostRunsTypedCommands) {
  for (const char* program : {"/usr/sbin/sshd", "/usr/bin/ssh", "/usr/bin/ssh-keygen"}) {
    ASSERT_TRUE(fs::exists(program)) << program << " is missing: scripts/install-deps.sh installs openssh-server";
  }
  TempHome home;
  const fs::path keys = home.dir() / "keys";
  fs::create_directories(keys);
  // Declared after `home`, so it is destroyed first and the server stops before the temporary
  // folder goes away.
  SshServer server(keys);
  // A failed ASSERT inside start() returns only from start(), so this macro is what ends the test.
  ASSERT_NO_FATAL_FAILURE(server.start());

  const std::string user = current_user();
  TempHome::write(keys / "known_hosts", server.known_host() + "\n");
  // The space in the folder name checks that the path reaches ssh as one argument.
  const fs::path client_config = home.dir() / "editor ssh" / "config";
  // BatchMode makes ssh fail instead of asking, and strict checking accepts only the host key
  // written to known_hosts above. IdentitiesOnly keeps keys from an agent on the machine out of
  // the login.
  TempHome::write(client_config, "Host testhost\n"
                                 "  HostName 127.0.0.1\n"
                                 "  Port " + std::to_string(server.port()) + "\n"
                                 "  User " + user + "\n"
                                 "  IdentityFile " + server.client_key().string() + "\n"
                                 "  IdentitiesOnly yes\n"
                                 "  UserKnownHostsFile " + (keys / "known_hosts").string() + "\n"
                                 "  GlobalKnownHostsFile /dev/null\n"
                                 "  StrictHostKeyChecking yes\n"
                                 "  BatchMode yes\n"
                                 "  LogLevel ERROR\n");
  // Has a comment and a trailing comma, as the editor permits. The path goes through the JSON
  // writer so that special characters in it are escaped.
  TempHome::write(home.dir() / "config" / "Code" / "User" / "settings.json",
                  "{\n  // where the editor's remote hosts are\n  \"remote.SSH.configFile\": " +
                      common::json::write(json::value(client_config.string())) + ",\n}\n");

  const fs::path root = home.dir() / "project";
  fs::create_directories(root);
  node_runtime::sessions::RuntimeState state;
  paths::directory_access::DirectoryAccessState access;
  auto services = std::make_shared<const node_runtime::Services>(node_runtime::default_services());
  const node_runtime::Dependencies app{state, access, services};
  auto session = std::make_shared<node_runtime::sessions::Session>(
      node_runtime::sessions::Session::Setup{root, "/bin/true", "v22.12.0", root, std::nullopt, root / "hook.cjs"},
      services);
  // The same id keys the sink and the session below and is passed to each dispatch, which ties the
  // terminal to this client.
  const std::string id = "conn:client";
  // Shared because the sink keeps its own reference, so events that arrive late still find a live
  // inbox.
  auto inbox = std::make_shared<Inbox>();
  const node_runtime::EventSink sink(
      [inbox](json::object event) -> common::Status {
        {
          std::lock_guard lock(inbox->mutex);
          if (event.at("type") == "output") {
            // Output arrives as an array of byte values, and one line may be split over several
            // events, so the bytes are gathered before anything is searched.
            for (const auto& byte : event.at("bytes").as_array()) {
              inbox->output.push_back(static_cast<char>(byte.as_int64()));
            }
          } else if (event.at("type") == "exit") {
            inbox->exit_code = event.at("code").to_number<std::int64_t>();
          }
        }
        inbox->changed.notify_all();
        return {};
      },
      nullptr);
  (**session->sinks.lock())[id] = sink;
  (**state.sessions.lock())[id] = session;
  // These actions answer trees, never written text.
  const auto act = [&](std::string_view action, json::object params) -> common::Result<json::value> {
    auto answer = node_runtime::dispatch(app, action, id, json::value(std::move(params)), std::nullopt);
    if (!answer) return common::fail(answer.error());
    return std::get<json::value>(std::move(*answer));
  };

  // The label comes from the User and HostName lines of the config, while the alias is the Host
  // name.
  auto listed = act("list_ssh_hosts", {});
  ASSERT_TRUE(listed.has_value()) << listed.error();
  EXPECT_EQ(common::json::write(*listed),
            R"([{"alias":"testhost","label":")" + user + R"(@127.0.0.1","source":"vscode"}])");

  // The label sent along is not used, and the command "bash" below does not appear in the
  // process's arguments, which are checked further down.
  json::object options{{"ssh", {{"source", "vscode"}, {"alias", "testhost"}, {"label", "ignored"}}},
                       {"terminal", {{"rows", 24}, {"cols", 100}}}};
  auto spawned = act("spawn_ssh", {{"id", "remote"}, {"command", "bash"}, {"options", options}});
  ASSERT_TRUE(spawned.has_value()) << spawned.error();

  pid_t pid = 0;
  {
    // The lock is confined to this block so that later actions can use the process table.
    auto table = session->process_table.lock();
    ASSERT_EQ((*table)->count("remote"), 1u);
    pid = static_cast<pid_t>(*(*table)->at("remote")->pid);
  }
  EXPECT_EQ(command_line_of(pid), (std::vector<std::string>{"/usr/bin/ssh", "-t", "-F", client_config.string(), "--",
                                                            "testhost"}));
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/cwd"), home.dir() / "home");

  // The terminal echoes the typed text, which contains "remote-$((6*7))". Only a shell that
  // evaluated the expression can print "remote-42", so the echo alone does not satisfy the wait.
  ASSERT_EQ(common::json::write(*act("input", {{"id", "remote"}, {"text", "echo remote-$((6*7))\n"}})), "true");
  const bool answered = inbox->wait([](Inbox& in) { return in.output.find("remote-42") != std::string::npos; });
  ASSERT_TRUE(answered) << "terminal output:\n"
                        << inbox->output << "\nserver log:\n"
                        << TempHome::read(keys / "sshd.log");
  EXPECT_TRUE(inbox->output.starts_with("\x1b]654;interactive\x07"));

  // Another client of the same session neither sees nor reaches this terminal.
  (**session->sinks.lock())["other:client"] = node_runtime::EventSink([](json::object) -> common::Status { return {}; },
                                                                      nullptr);
  (**state.sessions.lock())["other:client"] = session;
  const json::value foreign_input{{"id", "remote"}, {"text", "x"}};
  // Sending input to a terminal of another client is not an error: the call succeeds and answers
  // false.
  auto foreign = node_runtime::dispatch(app, "input", "other:client", foreign_input, std::nullopt);
  ASSERT_TRUE(foreign.has_value()) << foreign.error();
  EXPECT_EQ(common::json::write(std::get<json::value>(*foreign)), "false");

  // ssh exits with the status of the remote shell, so the 3 travels through the client into the
  // exit event.
  ASSERT_EQ(common::json::write(*act("input", {{"id", "remote"}, {"text", "exit 3\n"}})), "true");
  ASSERT_TRUE(inbox->wait([](Inbox& in) { return in.exit_code.has_value(); })) << inbox->output;
  EXPECT_EQ(*inbox->exit_code, 3);
  node_runtime::sessions::stop(*session);
}

}  // namespace
