// The MCP line reader on a server's standard output: the input is what the server writes.
// Read line by line under a small byte limit, then read by the answer loop (mcp::response)
// waiting for the answer to request 1 and answering the server's own requests on its
// standard input, which a thread drains.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/fd.hpp"
#include "common/utf8.hpp"
#include "fuzz.hpp"
#include "mcp/exchange.hpp"
#include "mcp/stdio.hpp"

namespace asio = boost::asio;

namespace {

struct Pipe {
  common::Fd read;
  common::Fd write;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) fuzz::fail("pipe2");
    read = common::Fd(fds[0]);
    write = common::Fd(fds[1]);
  }
};

// Writes `bytes` into `fd` and closes it, on a thread of its own.
std::thread feed(common::Fd fd, std::string bytes) {
  return std::thread([fd = std::move(fd), bytes = std::move(bytes)] {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  });
}

// Reads `fd` to its end, on a thread of its own.
std::thread drain(common::Fd fd) {
  return std::thread([fd = std::move(fd)] {
    char buffer[8192];
    while (::read(fd.get(), buffer, sizeof buffer) > 0) {
    }
  });
}

asio::awaitable<void> read_lines(common::Fd out, std::uint64_t limit) {
  mcp::LineReader reader(co_await asio::this_coro::executor, std::move(out), limit);
  for (;;) {
    auto line = co_await reader.next();
    if (!line || !*line) break;
    const std::string_view text = **line;
    if (text.find('\n') != std::string_view::npos) fuzz::fail("a line holds a line feed");
    if (!common::utf8::valid(text)) fuzz::fail("a line that is not UTF-8 was handed out");
  }
  if (reader.consumed() > limit) fuzz::fail("the reader read beyond its limit");
}

asio::awaitable<void> await_answer(common::Fd out, common::Fd in) {
  const auto ex = co_await asio::this_coro::executor;
  mcp::Input input(ex, std::move(in));
  mcp::LineReader reader(ex, std::move(out), std::uint64_t{1} << 20);
  (void)co_await mcp::response(reader, input, 1);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ::signal(SIGPIPE, SIG_IGN);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(fuzz::bytes(data, size));
  {
    Pipe out;
    asio::io_context io;
    std::thread writer = feed(std::move(out.write), bytes);
    asio::co_spawn(io, read_lines(std::move(out.read), 4096), asio::detached);
    io.run();
    writer.join();
  }
  {
    Pipe out;
    Pipe in;
    asio::io_context io;
    std::thread writer = feed(std::move(out.write), bytes);
    std::thread reader = drain(std::move(in.read));
    asio::co_spawn(io, await_answer(std::move(out.read), std::move(in.write)), asio::detached);
    io.run();
    writer.join();
    reader.join();
  }
  return 0;
}
