#include "sys/child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "common/fd.hpp"
#include "sys/orphans.hpp"
#include "sys/process_tree.hpp"
#include "sys/spawn_setup.hpp"

extern char** environ;

namespace sys::child {

struct RegistryAccess {
  static std::unique_lock<std::mutex> lock(Registry& r) { return std::unique_lock(r.mutex_); }
  // The caller holds lock().
  static void add(Registry& r, pid_t pid, const process_tree::Anchor& anchor) {
    r.running_.emplace(pid, anchor);
  }
  // Takes `pid` out; true when the registry had been closed while it was in it, that is, when
  // close() ended its tree.
  static bool forget(Registry* r, pid_t pid) {
    if (r == nullptr) return false;
    std::lock_guard held(r->mutex_);
    return r->running_.erase(pid) != 0 && r->closed_;
  }
};

Registry::Registry(Registry* parent) : parent_(parent) {
  if (parent_ == nullptr) return;
  std::lock_guard held(parent_->mutex_);
  if (parent_->closed_) {
    closed_ = true;
  } else {
    parent_->linked_.push_back(this);
  }
}

Registry::~Registry() {
  if (parent_ == nullptr) return;
  // A parent closing right now holds its lock while it closes this registry, which is still
  // whole until this body ends.
  std::lock_guard held(parent_->mutex_);
  std::erase(parent_->linked_, this);
}

void Registry::close() {
  // Locks go from a parent to the registries linked to it, never the other way.
  std::lock_guard held(mutex_);
  closed_ = true;
  for (const auto& [pid, anchor] : running_) {
    process_tree::kill_tree(pid, anchor);
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  }
  for (Registry* linked : linked_) linked->close();
  linked_.clear();
}

std::size_t Registry::running() const {
  std::lock_guard held(mutex_);
  return running_.size();
}

namespace {

using Clock = std::chrono::steady_clock;

// Standard output beyond this many bytes is read and dropped: short programs print little, and
// a runaway one must not fill the host's memory before its time-out. Standard error is kept only
// up to kErrorCap (child.hpp).
constexpr std::size_t kOutputCap = std::size_t{16} << 20;

using common::Fd;

struct Pipe {
  Fd read;
  Fd write;
};

std::unexpected<RunFailure> failed(int code) {
  return std::unexpected(RunFailure{RunFailure::Kind::system, code, common::os_error(code)});
}

std::unexpected<RunFailure> closed() {
  return std::unexpected(RunFailure{RunFailure::Kind::closed, 0, std::string(kClosed)});
}

std::expected<Pipe, RunFailure> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return failed(errno);
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

// The child has ended or been killed.
void reap(pid_t pid, int& status) {
  orphans::untrack(pid);
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

void kill_and_reap(pid_t pid, const process_tree::Anchor& anchor, Registry* registry) {
  RegistryAccess::forget(registry, pid);
  // The child is not reaped yet, so neither its pid nor its process group id can have been
  // reused. Its tree also holds what left the group but still has the output pipe open.
  process_tree::kill_tree(pid, anchor);
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  int status = 0;
  reap(pid, status);
}

void append_capped(std::string& to, std::size_t cap, const char* data, std::size_t n) {
  if (to.size() >= cap) return;
  to.append(data, std::min(n, cap - to.size()));
}

}  // namespace

RunResult run_bounded(const std::filesystem::path& program, const std::vector<std::string>& args,
                      std::chrono::milliseconds timeout, bool capture_stderr, Registry* registry,
                      const std::filesystem::path& directory) {
  if (registry != nullptr && registry->closed()) return closed();
  const auto deadline = Clock::now() + timeout;

  auto out = make_pipe();
  if (!out) return std::unexpected(out.error());
  // Keeps the output pipe, by which the child's tree is found, open until the call returns.
  const Fd keep_output(::fcntl(out->read.get(), F_DUPFD_CLOEXEC, 0));
  const auto anchor = process_tree::Anchor::pipe(keep_output.get());
  Pipe err_pipe;
  if (capture_stderr) {
    auto e = make_pipe();
    if (!e) return std::unexpected(e.error());
    err_pipe = std::move(*e);
  }

  SpawnSetup setup;
  posix_spawn_file_actions_addopen(setup.actions(), 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(setup.actions(), out->write.get(), 1);
  if (capture_stderr) {
    posix_spawn_file_actions_adddup2(setup.actions(), err_pipe.write.get(), 2);
  } else {
    posix_spawn_file_actions_addopen(setup.actions(), 2, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addclosefrom_np(setup.actions(), 3);
  if (!directory.empty()) posix_spawn_file_actions_addchdir_np(setup.actions(), directory.c_str());

  setup.own_session_with_default_signals();

  std::vector<std::string> owned;
  owned.reserve(args.size() + 1);
  owned.push_back(program.string());
  owned.insert(owned.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = 0;
  {
    // Under the registry's lock, so that close() either sees the child or keeps it from starting.
    std::unique_lock<std::mutex> held;
    if (registry != nullptr) {
      held = RegistryAccess::lock(*registry);
      if (registry->closed()) return closed();
    }
    rc = ::posix_spawn(&pid, program.c_str(), setup.actions(), setup.attr(), argv.data(), environ);
    if (rc == 0) orphans::track(pid, {});
    if (rc == 0 && registry != nullptr) RegistryAccess::add(*registry, pid, anchor);
  }
  out->write.reset();
  err_pipe.write.reset();
  if (rc != 0) return failed(rc);

  Completion done;
  struct Stream {
    Fd* fd;
    std::string* to;
    std::size_t cap;
  };
  std::vector<Stream> open{{&out->read, &done.out, kOutputCap}};
  if (capture_stderr) open.push_back({&err_pipe.read, &done.err, kErrorCap});

  char buffer[65536];
  while (!open.empty()) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      kill_and_reap(pid, anchor, registry);
      done.timed_out = true;
      return done;
    }
    std::vector<pollfd> fds;
    for (const auto& s : open) fds.push_back({s.fd->get(), POLLIN, 0});
    const int ready =
        ::poll(fds.data(), fds.size(), static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      const int code = errno;
      kill_and_reap(pid, anchor, registry);
      return failed(code);
    }
    for (std::size_t i = fds.size(); i-- > 0;) {
      if (fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        append_capped(*open[i].to, open[i].cap, buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        open[i].fd->reset();
        open.erase(open.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
  }

  // Output has ended; the child may still be running. Wait for it within the same bound. The
  // child is only looked at (WNOWAIT) until it has left the registry, then reaped.
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    siginfo_t info{};
    const int r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    if (r == 0 && info.si_pid == pid) {
      // A child that close() ended may still exit 0 (a shell whose last command was killed):
      // it did not finish its work either way.
      const bool ended_by_close = RegistryAccess::forget(registry, pid);
      int status = 0;
      reap(pid, status);
      done.exited = WIFEXITED(status);
      done.code = done.exited ? WEXITSTATUS(status) : -1;
      if (ended_by_close) return closed();
      return done;
    }
    if (r < 0 && errno != EINTR) {
      const int code = errno;
      RegistryAccess::forget(registry, pid);
      orphans::untrack(pid);
      return failed(code);
    }
    if (Clock::now() >= deadline) {
      kill_and_reap(pid, anchor, registry);
      done.timed_out = true;
      return done;
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

bool RunFailure::short_of_resources() const {
  if (kind != Kind::system) return false;
  return code == EAGAIN || code == ENOMEM || code == EMFILE || code == ENFILE;
}

}  // namespace sys::child
