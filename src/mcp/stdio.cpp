/*
 * Moves bytes between the host and a server's three standard streams on Asio. Input writes first
 * and waits only when the pipe is full, while LineReader keeps one buffer between calls and cuts
 * lines out of it. Standard error is read by a detached coroutine that shares its tail with the
 * owner and its State with the StderrTask. That State lives until the coroutine's completion
 * handler has gone, so stop() may return, and the task may be destroyed, while the reader is still
 * winding down on its strand.
 */
#include "mcp/stdio.hpp"

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <cstring>

#include "common/runtime.hpp"
#include "common/utf8.hpp"

namespace mcp {

namespace asio = boost::asio;
using asio::use_awaitable;

namespace {

constexpr std::size_t kReadChunk = 8192;
constexpr std::size_t kStderrChunk = 2048;

// write(2) with SIGPIPE held back on this thread: a broken pipe is the EPIPE error, and the
// signal it raised is taken off this thread again. When the thread already blocked SIGPIPE,
// a pending one may be someone else's and is left alone. (A thread that does not block it
// cannot have one pending: it would have been delivered.)
ssize_t write_without_sigpipe(int fd, const char* data, std::size_t size, int& error) {
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  sigset_t old;
  pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
  const ssize_t n = ::write(fd, data, size);
  // Saved at once, because the signal calls below may overwrite errno.
  error = n < 0 ? errno : 0;
  const bool blocked_before = sigismember(&old, SIGPIPE) == 1;
  if (n < 0 && error == EPIPE && !blocked_before) {
    const timespec none{0, 0};
    // The zero timeout makes this return at once when nothing is pending, so it cannot hang; only
    // an interrupted wait is repeated.
    while (sigtimedwait(&pipe_only, nullptr, &none) < 0 && errno == EINTR) {
    }
  }
  // The mask goes back only after the signal was taken, since unblocking a pending SIGPIPE would
  // deliver it. If SIGPIPE was blocked before, SIG_BLOCK changed nothing and there is nothing to
  // restore.
  if (!blocked_before) pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return n;
}

[[noreturn]] void throw_aborted() {
  throw boost::system::system_error(asio::error::operation_aborted);
}

}  // namespace

Input::Input(asio::any_io_executor ex, common::Fd fd) : stream_(std::move(ex), fd.release()) {}

// An empty message succeeds without a system call if the stream is open. On an error or a
// cancellation part of the message may already be in the pipe, so the caller cannot assume that
// nothing was sent.
asio::awaitable<common::Status> Input::write(std::string_view bytes) {
  if (!stream_.is_open()) co_return common::fail(common::os_error(EBADF));
  while (!bytes.empty()) {
    int error = 0;
    const ssize_t n =
        write_without_sigpipe(stream_.native_handle(), bytes.data(), bytes.size(), error);
    if (n > 0) {
      // A pipe may take only part of the message; the rest goes out in the next round.
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && error == EINTR) continue;
    if (n < 0 && error != EAGAIN && error != EWOULDBLOCK)
      co_return common::fail(common::os_error(error));
    auto [ec] = co_await stream_.async_wait(asio::posix::descriptor_base::wait_write,
                                            asio::as_tuple(use_awaitable));
    if (ec == asio::error::operation_aborted) throw_aborted();
    if (ec) co_return common::fail(common::err(ec));
  }
  co_return common::Status{};
}

LineReader::LineReader(asio::any_io_executor ex, common::Fd fd, std::uint64_t limit)
    : stream_(std::move(ex), fd.release()), limit_(limit) {}

// Each round looks for a line in the buffer, then for the end of the stream, and only then reads
// more. With "ab\r\ncd" buffered, the first call returns "ab" and moves start_ to 4; the next
// finds no line feed, drops those 4 bytes and reads on; at the end of the stream it returns "cd",
// and later calls return nullopt. An empty line is an empty view, not nullopt.
asio::awaitable<common::Result<std::optional<std::string_view>>> LineReader::next() {
  using Line = std::optional<std::string_view>;
  for (;;) {
    const auto feed = buffer_.find('\n', scan_);
    if (feed != std::string::npos) {
      std::string_view line(buffer_.data() + start_, feed - start_);
      // Both positions move on before the UTF-8 check, so after kNotUtf8 the next call continues
      // with the following line.
      start_ = feed + 1;
      scan_ = start_;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (!common::utf8::valid(line)) co_return common::fail(std::string(kNotUtf8));
      co_return Line(line);
    }
    // The whole buffer has been searched, so after the next read only the new bytes are scanned,
    // even when a line spans many reads.
    scan_ = buffer_.size();
    if (ended_) {
      if (start_ == buffer_.size()) co_return Line();
      std::string_view line(buffer_.data() + start_, buffer_.size() - start_);
      start_ = scan_ = buffer_.size();
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (!common::utf8::valid(line)) co_return common::fail(std::string(kNotUtf8));
      co_return Line(line);
    }
    // Drop what was handed out before reading more.
    if (start_ > 0) {
      // Erasing moves the bytes, which is why a view handed out earlier ends with this call; scan_
      // shifts with them to stay on the same byte.
      buffer_.erase(0, start_);
      scan_ -= start_;
      start_ = 0;
    }
    // Cannot wrap around: a read asks for no more than what is left, so consumed_ never passes
    // limit_. A partial line held when the limit is reached is still handed out as the last line.
    const std::uint64_t left = limit_ - consumed_;
    if (left == 0 || !stream_.is_open()) {
      ended_ = true;
      continue;
    }
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kReadChunk, left));
    const std::size_t old = buffer_.size();
    buffer_.resize(old + want);
    auto [ec, n] = co_await stream_.async_read_some(asio::buffer(buffer_.data() + old, want),
                                                    asio::as_tuple(use_awaitable));
    // Cuts off the unused part of the chunk before the error is looked at, so the buffer holds
    // just the bytes received even when the code below throws or fails.
    buffer_.resize(old + n);
    consumed_ += n;
    if (ec == asio::error::operation_aborted) throw_aborted();
    if (ec == asio::error::eof) {
      ended_ = true;
    } else if (ec) {
      co_return common::fail(common::err(ec));
    }
  }
}

void StderrTail::append(std::string_view bytes) {
  std::lock_guard lock(mutex_);
  if (bytes.size() >= kCapacity) {
    // The piece alone fills the tail, so the older bytes need not be kept.
    bytes_.assign(bytes.substr(bytes.size() - kCapacity));
    return;
  }
  bytes_.append(bytes);
  if (bytes_.size() > kCapacity) bytes_.erase(0, bytes_.size() - kCapacity);
}

std::string StderrTail::text() const {
  std::string copy;
  {
    // The lock covers just the copy; the reader is not held up by the decoding.
    std::lock_guard lock(mutex_);
    copy = bytes_;
  }
  return common::utf8::lossy(copy);
}

// The reader runs on a strand of its own; everything that touches its cancellation signal
// runs there too.
struct StderrTask::State {
  explicit State(asio::any_io_executor ex) : strand(asio::make_strand(ex)), finished(ex, 1) {}
  asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal signal;
  bool done = false;  // strand only
  // Has room for one message, so the end of the reading is kept for a finish() that starts later.
  asio::experimental::concurrent_channel<void(boost::system::error_code)> finished;
};

namespace {

asio::awaitable<void> read_stderr(common::Fd fd, std::shared_ptr<StderrTail> tail) {
  asio::posix::stream_descriptor stream(co_await asio::this_coro::executor, fd.release());
  char piece[kStderrChunk];
  for (;;) {
    auto [ec, n] =
        co_await stream.async_read_some(asio::buffer(piece), asio::as_tuple(use_awaitable));
    // Taken before the error is checked, so bytes that arrive together with an error are kept.
    if (n > 0) tail->append(std::string_view(piece, n));
    if (ec) break;
  }
}

}  // namespace

StderrTask::StderrTask(asio::any_io_executor ex, common::Fd fd, std::shared_ptr<StderrTail> tail)
    : state_(std::make_shared<State>(ex)) {
  auto state = state_;
  // The handler holds the State, which keeps the cancellation signal alive as long as the reader
  // uses its slot.
  auto finished = [state](std::exception_ptr) {
    state->done = true;
    state->finished.try_send(boost::system::error_code{});
  };
  asio::co_spawn(
      state->strand, read_stderr(std::move(fd), std::move(tail)),
      asio::bind_cancellation_slot(state->signal.slot(),
                                   asio::bind_executor(state->strand, std::move(finished))));
}

StderrTask& StderrTask::operator=(StderrTask&& other) noexcept {
  if (this != &other) {
    // The reader this task held must be stopped first; replacing state_ alone would leave it
    // running with nobody to stop it.
    stop();
    state_ = std::move(other.state_);
  }
  return *this;
}

StderrTask::~StderrTask() {
  stop();
}

void StderrTask::stop() {
  if (!state_) return;
  auto state = state_;
  // The signal is not thread-safe, so the emit goes through the reader's strand. From elsewhere it
  // is queued, and stop() returns without waiting for the reader to end.
  asio::dispatch(state->strand, [state] {
    if (!state->done) state->signal.emit(asio::cancellation_type::terminal);
  });
}

asio::awaitable<void> StderrTask::finish(std::chrono::milliseconds limit) {
  if (!state_) co_return;
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto state = state_;
  // With as_tuple neither wait throws on an error code, so whichever completes first decides the
  // race, and its result is not needed.
  co_await common::runtime::on_one_strand(
      state->finished.async_receive(asio::as_tuple(use_awaitable)) ||
      timer.async_wait(asio::as_tuple(use_awaitable)));
  stop();
}

}  // namespace mcp
