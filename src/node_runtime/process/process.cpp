#include "node_runtime/process/process.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <iterator>
#include <thread>

#include "common/workers.hpp"
#include "sys/orphans.hpp"
#include "sys/process_tree.hpp"

namespace node_runtime::process {

namespace {

void kill_tree(pid_t leader, dev_t tty, const std::string& token) {
  sys::process_tree::kill_tree(leader, sys::process_tree::Anchor::terminal(tty), token);
}

// Stops the child (SIGSTOP) and waits until every thread of it has stopped, or it has ended,
// or kStopPatience has passed (a thread in an uninterruptible wait stops only when that
// ends). A process with one thread cannot run another instruction once the signal is queued;
// the wait covers the other threads of one with more. `pid` must not have been reaped. False
// when the child had already exited.
bool stop(pid_t pid) {
  ::kill(pid, SIGSTOP);
  const auto deadline = std::chrono::steady_clock::now() + kStopPatience;
  auto pause = std::chrono::microseconds(50);
  for (;;) {
    // The stop is reported to the parent once the last thread has stopped. WNOWAIT leaves
    // that report, and an exit, to the waiter.
    siginfo_t info{};
    const int waited =
        ::waitid(P_PID, static_cast<id_t>(pid), &info, WSTOPPED | WEXITED | WNOHANG | WNOWAIT);
    if (waited != 0 && errno != EINTR) return true;
    if (waited == 0 && info.si_pid == pid) return info.si_code == CLD_STOPPED;
    if (std::chrono::steady_clock::now() >= deadline) return true;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::microseconds(5000));
  }
}

}  // namespace

common::Status Writer::write(std::span<const std::uint8_t> bytes) {
  return write_all(fd_.get(), bytes);
}

common::Status Master::resize(std::uint16_t rows, std::uint16_t cols) {
  return set_window_size(fd_.get(), rows, cols);
}

bool Killer::terminate() {
  if (ended_) return false;
  const bool running = stop(pid_);
  killed_ = killed_ || running;
  if (running && !may_take_hang_up()) {
    kill_stopped();
    return false;
  }
  kill_tree(pid_, tty_, token_);
  if (group_) group_->kill_except(pid_);
  ::kill(pid_, SIGHUP);
  ::kill(pid_, SIGCONT);
  return running;
}

void Killer::kill_all() {
  if (ended_) return;
  ::kill(pid_, SIGSTOP);
  kill_stopped();
}

void Killer::hang_up() {
  if (ended_) return;
  const bool running = stop(pid_);
  killed_ = killed_ || running;
  if (running && !may_take_hang_up()) {
    kill_stopped();
    return;
  }
  sys::process_tree::signal_tree(pid_, sys::process_tree::Anchor::terminal(tty_), SIGHUP, token_);
  if (group_) group_->signal(SIGHUP);
  ::kill(pid_, SIGHUP);
  ::kill(pid_, SIGCONT);
}

bool Killer::may_take_hang_up() const {
  switch (sys::process_tree::signal_effect(pid_, SIGHUP)) {
    case sys::process_tree::SignalEffect::ends:
      return true;
    case sys::process_tree::SignalEffect::handled:
      return interactive_;
    case sys::process_tree::SignalEffect::none:
      break;
  }
  return false;
}

void Killer::kill_stopped() {
  kill_tree(pid_, tty_, token_);
  if (group_) group_->kill();
  ::kill(pid_, SIGKILL);
}

void Killer::hang_up_child() {
  if (!ended_) ::kill(pid_, SIGHUP);
}

void Killer::mark_ended() {
  if (!ended_) sys::orphans::untrack(pid_);
  ended_ = true;
  tty_ = 0;
  anchor_.reset();
}

bool Killer::begin_hang_up() {
  if (hanging_up_) return false;
  hanging_up_ = true;
  return true;
}

void Killer::end_session() {
  if (ended_) return;
  kill_tree(pid_, tty_, token_);
  if (group_) group_->kill();
}

Process::Process(std::optional<std::string> owner_id, pid_t child, Fd writer_fd, Fd master_fd,
                 dev_t tty, Fd anchor, std::string token, std::optional<sys::cgroups::Group> group,
                 bool interactive)
    : owner(std::move(owner_id)),
      pid(static_cast<std::uint32_t>(child)),
      writer(std::make_shared<common::Guarded<Writer>>(std::in_place, std::move(writer_fd))),
      master(std::in_place, std::in_place, std::move(master_fd)),
      killer(std::make_shared<common::Guarded<Killer>>(std::in_place, child, tty, std::move(anchor),
                                                       std::move(token), std::move(group), interactive)) {}

void Process::close_terminal() {
  std::optional<Master> taken;
  if (auto held = master.lock()) taken = std::exchange(**held, std::nullopt);
}

void terminate(Process& process) {
  if (!process.pid) return;
  {
    auto held = process.killer->lock();
    if (!held) return;
    if (!(*held)->terminate() || !(*held)->begin_hang_up()) return;
  }
  // The sequence is given back under the same lock as its last look at the child: a kill after
  // that starts a sequence of its own.
  auto again = common::start_thread("pty-hang-up", [killer = process.killer] {
    for (std::size_t i = 0; i < std::size(kHangUpAgain); ++i) {
      std::this_thread::sleep_for(kHangUpAgain[i]);
      auto held = killer->lock();
      if (!held) return;
      Killer& child = **held;
      if (child.ended()) {
        child.end_hang_up();
        return;
      }
      if (i + 1 < std::size(kHangUpAgain)) {
        child.hang_up_child();
        continue;
      }
      child.kill_all();
      child.end_hang_up();
    }
  });
  if (again) {
    again->detach();
    return;
  }
  // Without a thread nothing would end the child later.
  if (auto held = process.killer->lock()) {
    (*held)->kill_all();
    (*held)->end_hang_up();
  }
}

void end(std::span<const std::shared_ptr<Process>> processes, std::chrono::milliseconds grace) {
  const auto running = [](const Process& p) {
    auto held = p.killer->lock();
    return held && !(*held)->ended();
  };
  for (const auto& p : processes) {
    if (auto held = p->killer->lock()) (*held)->hang_up();
  }
  const auto deadline = std::chrono::steady_clock::now() + grace;
  for (const auto& p : processes) {
    while (running(*p) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  for (const auto& p : processes) {
    if (auto held = p->killer->lock()) (*held)->kill_all();
  }
}

}  // namespace node_runtime::process
