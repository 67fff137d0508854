// The reference server of tests/fixtures/mcp over its streamable HTTP transport: a tool call
// with the server's session, its event-stream answers and the DELETE that ends the session.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>
#include <mutex>
#include <regex>
#include <thread>

#include "../mcp/support.hpp"
#include "common/json.hpp"
#include "mcp_remote/remote.hpp"

namespace {

using namespace std::chrono_literals;

// Collects everything a descriptor delivers until it ends.
class Collector {
 public:
  // Takes ownership of the descriptor and drains it on a separate thread, so the child process
  // does not stall on a full pipe while the test waits for something else.
  explicit Collector(common::Fd fd) : fd_(std::move(fd)) {
    // In non-blocking mode read would return -1 as soon as the pipe is empty, and the loop below
    // would take that for the end of the output.
    const int flags = ::fcntl(fd_.get(), F_GETFL);
    ::fcntl(fd_.get(), F_SETFL, flags & ~O_NONBLOCK);
    thread_ = std::thread([this] {
      char buffer[4096];
      for (ssize_t n; (n = ::read(fd_.get(), buffer, sizeof buffer)) > 0;) {
        std::lock_guard lock(mutex_);
        text_.append(buffer, static_cast<std::size_t>(n));
      }
    });
  }
  // Returns only after the reader has met end of file or an error, so the process holding the
  // write end has to be gone first.
  ~Collector() { thread_.join(); }

  // Hands out a copy, so the matches wait_for takes from it do not point into text the reader
  // thread is still appending to.
  std::string text() const {
    std::lock_guard lock(mutex_);
    return text_;
  }
  // The first match of `pattern`'s group 1, waiting up to `limit` for it.
  std::string wait_for(const std::regex& pattern, std::chrono::milliseconds limit = 20s) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      std::smatch match;
      // The search comes before the deadline check, so the text is examined at least once even
      // with a limit of zero. Running out of time gives an empty string.
      const auto current = text();
      if (std::regex_search(current, match, pattern)) return match[1];
      if (std::chrono::steady_clock::now() >= end) return {};
      std::this_thread::sleep_for(20ms);
    }
  }

 private:
  common::Fd fd_;
  mutable std::mutex mutex_;
  std::string text_;
  std::thread thread_;
};

TEST(EverythingHttp, EchoWithSessionAndDelete) {
  ASSERT_TRUE(std::filesystem::exists(mcp_test::everything_entry()))
      << "run scripts/install-deps.sh";
  auto launch = mcp::prepare_launch(
      mcp_test::FakeEnvironment{}.application(),
      mcp::LocalConfig{.command = mcp_test::node(),
                       .args = {"--require", (mcp_test::fixtures() / "loopback.cjs").string(),
                                mcp_test::everything_entry().string(), "streamableHttp"}});
  ASSERT_TRUE(launch) << launch.error();
  auto server = mcp::start(*launch);
  ASSERT_TRUE(server) << server.error();
  // A Collector owns a mutex and cannot be moved, so it is built in place. The optional lets the
  // test destroy it at a chosen moment.
  std::optional<Collector> out(std::in_place, server->take_stdout());
  std::optional<Collector> err(std::in_place, server->take_stderr());
  // The port is known only once the child has reported it on stderr, so this wait also holds the
  // call back until then.
  const auto port = err->wait_for(std::regex("QVX_PORT=(\\d+)"));
  ASSERT_FALSE(port.empty()) << err->text();

  auto call = mcp::read_tool_call(
                  boost::json::parse(R"({"name":"echo","arguments":{"message":"over http"}})"))
                  .value();
  auto result = boost::asio::co_spawn(
                    common::runtime::global().executor(),
                    mcp_remote::run({.url = "http://127.0.0.1:" + port + "/mcp"}, std::move(call)),
                    boost::asio::use_future)
                    .get();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(common::json::write(*result),
            R"({"content":[{"text":"Echo: over http","type":"text"}]})");

  // The server issued a session and saw it ended by the DELETE.
  const auto session = out->wait_for(std::regex("Session initialized with ID: ([0-9a-f-]+)"));
  ASSERT_FALSE(session.empty()) << out->text();
  // Comparing with the id from the earlier line proves that the DELETE named the same session; a
  // timeout gives an empty string and fails too.
  EXPECT_EQ(
      out->wait_for(std::regex("Received session termination request for session ([0-9a-f-]+)")),
      session)
      << out->text();

  // Must come before the resets: the collectors join threads that finish only when the server's
  // ends of the pipes close.
  server->terminate();
  out.reset();
  err.reset();
}

}  // namespace
