// The host's side of a server's standard streams, on the asynchronous runtime.
//
// Input writes whole messages to standard input; LineReader reads standard output line by
// line under a byte limit; StderrTail keeps the last bytes of standard error, which a
// StderrTask reads in the background. Input and LineReader are used by one coroutine at a
// time; their waits end early when the awaiting coroutine is cancelled (they then throw
// boost::system::system_error with operation_aborted). StderrTail may be shared by any
// threads.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/fd.hpp"
#include "common/result.hpp"

namespace mcp {

inline constexpr std::string_view kNotUtf8 = "MCP 服务输出了无效的 UTF-8 文本";

// The write end of a server's standard input.
class Input {
 public:
  Input(boost::asio::any_io_executor ex, common::Fd fd);
  // Writes all of `bytes`, waiting while the pipe is full. Fails with the system's text
  // (for example a broken pipe once the server has closed its input; the host never gets
  // SIGPIPE for it).
  boost::asio::awaitable<common::Status> write(std::string_view bytes);

 private:
  boost::asio::posix::stream_descriptor stream_;
};

// Lines of a server's standard output. Every byte read counts towards `limit`; once it is
// reached the stream looks ended for good. Reads 8192 bytes at a time.
class LineReader {
 public:
  LineReader(boost::asio::any_io_executor ex, common::Fd fd, std::uint64_t limit);

  // The next line without its line feed and without a carriage return that ends it; a last
  // line without a line feed counts too. nullopt at the end of the stream (or the limit);
  // the system's text when reading fails, kNotUtf8 for a line that is not valid UTF-8. The
  // view is valid until the next call.
  boost::asio::awaitable<common::Result<std::optional<std::string_view>>> next();

  // Bytes read so far.
  std::uint64_t consumed() const { return consumed_; }

 private:
  boost::asio::posix::stream_descriptor stream_;
  std::uint64_t limit_;
  std::uint64_t consumed_ = 0;
  std::string buffer_;
  std::size_t start_ = 0;  // first byte not yet handed out
  std::size_t scan_ = 0;   // bytes before this hold no line feed after start_
  bool ended_ = false;
};

// The last 8192 bytes a server wrote to standard error.
class StderrTail {
 public:
  static constexpr std::size_t kCapacity = 8192;
  void append(std::string_view bytes);
  // The bytes as text, invalid UTF-8 replaced by U+FFFD.
  std::string text() const;

 private:
  mutable std::mutex mutex_;
  std::string bytes_;
};

// Reads a server's standard error into a tail, in pieces of at most 2048 bytes, until the
// stream ends or fails. Dropping the task stops the reading. Movable.
class StderrTask {
 public:
  StderrTask() = default;
  StderrTask(boost::asio::any_io_executor ex, common::Fd fd, std::shared_ptr<StderrTail> tail);
  StderrTask(StderrTask&&) noexcept = default;
  StderrTask& operator=(StderrTask&& other) noexcept;
  StderrTask(const StderrTask&) = delete;
  StderrTask& operator=(const StderrTask&) = delete;
  ~StderrTask();

  // Waits until the reading has ended, at most `limit` (a holder of the pipe that outlived
  // the server would keep it open), then stops it.
  boost::asio::awaitable<void> finish(std::chrono::milliseconds limit);
  void stop();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace mcp
