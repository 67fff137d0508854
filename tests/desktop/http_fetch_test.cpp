/*
 * Tests the HTTP fetch plugin against a small socket server whose answer depends on the request
 * path. A request passes through three stages: fetch() checks the configuration and scope and
 * returns an id, send() delivers the response head with a second id for the body, and read_body()
 * hands out chunks until the end flag. Cancelling, resetting or failing cuts this short, and
 * resources() shows whether everything was freed. The callbacks are turned into futures with a
 * time limit, so a lost answer fails the test instead of hanging it. The last test goes through
 * the IPC router and checks which thread answers.
 */
#include "desktop/http_fetch.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <boost/json/parse.hpp>

#include "common/json.hpp"
#include "context/access.hpp"
#include "context/context.hpp"
#include "context/manifests.hpp"
#include "desktop/app_scheme.hpp"
#include "desktop/ipc.hpp"

namespace {

using namespace std::chrono_literals;

// A small HTTP/1.1 server on 127.0.0.1 (ephemeral port), one connection at a time, one
// request per connection.
class LocalServer {
 public:
  // The port in the zeroed address is 0, so bind() picks a free one, and getsockname() reads back
  // which. The socket listens before the thread starts, so a client can connect as soon as the
  // constructor returns.
  LocalServer() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(fd_, 16);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // The order matters: the stop flag and the shutdown make a waiting accept() return and end the
  // loop, and setting `release` frees a "/slow" answer that would otherwise wait out its 10 s.
  // Only then can join() return promptly.
  ~LocalServer() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    release.set_value();
    thread_.join();
  }
  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  std::string last_request() {
    std::lock_guard lock(mutex_);
    return last_;
  }

  // "/slow" holds its body until this is set.
  std::promise<void> release;

 private:
  // send() may take only part of the data, hence the loop. MSG_NOSIGNAL makes writing to a
  // connection the client has closed, as after a cancel, return an error instead of raising
  // SIGPIPE, which would end the test process.
  static void send_all(int c, std::string_view data) {
    while (!data.empty()) {
      const auto n = ::send(c, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  void serve() {
    // A promise gives out its future only once, so it is taken before the loop. The shared form
    // can be waited on by more than one "/slow" request.
    auto released = release.get_future().share();
    while (!stop_) {
      const int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string request;
      char buffer[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        const auto n = recv(c, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        request.append(buffer, static_cast<std::size_t>(n));
      }
      const auto head_end = request.find("\r\n\r\n");
      std::size_t length = 0;
      // The test against `head_end` keeps a match inside the body from counting as a header. 16 is
      // the length of "Content-Length: ".
      if (const auto p = request.find("Content-Length: "); p != std::string::npos && p < head_end) {
        length = std::stoul(request.substr(p + 16));
      }
      // The 4 covers the blank line's "\r\n\r\n". With the head ending at offset 100 and a body of
      // 7 bytes, reading goes on until 111 bytes are there.
      while (head_end != std::string::npos && request.size() < head_end + 4 + length) {
        const auto n = recv(c, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        request.append(buffer, static_cast<std::size_t>(n));
      }
      {
        // Stored before the answer is sent, so a test that has its answer finds the matching
        // request in last_request().
        std::lock_guard lock(mutex_);
        last_ = request;
      }
      // The target lies between the first two spaces: in "GET /slow HTTP/1.1" they are at 3 and 9,
      // which gives substr(4, 5), "/slow".
      const auto path = request.substr(request.find(' ') + 1, request.find(' ', request.find(' ') + 1) - request.find(' ') - 1);
      if (path == "/stream") {
        send_all(c, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\nX-Test: yes\r\n\r\n");
        for (int i = 0; i < 5; ++i) {
          const std::string piece = "piece-" + std::to_string(i) + ";";
          char size[16];
          // Chunk sizes are hexadecimal and count only the data: "piece-0;" is sent as "8", a line
          // end, the 8 bytes and another line end. The pause after each piece makes it likely that
          // the client receives them separately.
          std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
          send_all(c, std::string(size) + piece + "\r\n");
          std::this_thread::sleep_for(10ms);
        }
        send_all(c, "0\r\n\r\n");
      } else if (path == "/nocontent") {
        send_all(c, "HTTP/1.1 204 No Content\r\n\r\n");
      } else if (path == "/slow") {
        // Announces 100000 bytes but sends 5, so the response stays incomplete and a second read
        // has nothing to return until the request is cancelled.
        send_all(c, "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\nfirst");
        released.wait_for(10s);
      } else if (path == "/to-ftp") {
        send_all(c, "HTTP/1.1 302 Found\r\nLocation: ftp://127.0.0.1/file\r\nContent-Length: 0\r\n\r\n");
      } else if (path == "/to-echo") {
        send_all(c, "HTTP/1.1 303 See Other\r\nLocation: /echo?x=1\r\nContent-Length: 0\r\n\r\n");
      } else {
        // Echoes the method, target and body, so a test sees in the response what really arrived.
        const std::string body = request.substr(0, request.find(' ')) + " " + path + " " +
                                 (head_end == std::string::npos ? "" : request.substr(head_end + 4));
        send_all(c, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
      }
      close(c);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::string last_;
};

// The scope comes from the application's own permission manifests, so the tests exercise the real
// URL rules. at() throws if the entry is missing, instead of quietly testing with no scope.
std::vector<context::ScopeRecord> fetch_scopes() {
  const auto access = context::resolve_access(context::permission_manifests());
  return {access.command_scopes.at(1)};
}

// Builds the configuration in the page's form, with the body as an array of byte values, or null
// for none. Going through unsigned char keeps high bytes positive: 0xff becomes 255, not -1.
boost::json::value config(const std::string& url, std::string method = "GET",
                          std::optional<std::string> data = std::nullopt) {
  boost::json::object c;
  c["method"] = method;
  c["url"] = url;
  c["headers"] = boost::json::parse(R"([["X-Caller","page"]])");
  if (data) {
    boost::json::array bytes;
    for (unsigned char b : *data) bytes.emplace_back(b);
    c["data"] = std::move(bytes);
  } else {
    c["data"] = nullptr;
  }
  c["danger"] = boost::json::parse(R"({"acceptInvalidCerts":true,"acceptInvalidHostnames":true})");
  return c;
}

common::Result<boost::json::value> send(desktop::http_fetch::FetchPlugin& plugin, std::uint64_t rid) {
  std::promise<common::Result<boost::json::value>> p;
  auto f = p.get_future();
  plugin.send(rid, [&p](common::Result<boost::json::value> head) { p.set_value(std::move(head)); });
  if (f.wait_for(10s) != std::future_status::ready) return common::fail("timed out");
  return f.get();
}

// Returns while the read is still pending, so that a test can cancel it. The callback shares
// ownership of the promise and may therefore run after this function has returned.
std::future<common::Result<std::string>> read_async(desktop::http_fetch::FetchPlugin& plugin, std::uint64_t rid) {
  auto p = std::make_shared<std::promise<common::Result<std::string>>>();
  auto f = p->get_future();
  plugin.read_body(rid, [p](common::Result<std::string> chunk) { p->set_value(std::move(chunk)); });
  return f;
}

common::Result<std::string> read(desktop::http_fetch::FetchPlugin& plugin, std::uint64_t rid) {
  auto f = read_async(plugin, rid);
  if (f.wait_for(10s) != std::future_status::ready) return common::fail("timed out");
  return f.get();
}

TEST(HttpFetch, StreamsTheBodyInChunksFollowedByTheEndFlag) {
  LocalServer server;
  desktop::http_fetch::FetchPlugin plugin;
  auto rid = plugin.fetch(config(server.url("/stream")), fetch_scopes());
  ASSERT_TRUE(rid) << rid.error();
  auto head = send(plugin, *rid);
  ASSERT_TRUE(head) << head.error();
  EXPECT_EQ(head->at("status"), 200);
  EXPECT_EQ(head->at("statusText"), "OK");
  EXPECT_EQ(std::string(head->at("url").as_string()), server.url("/stream"));
  bool saw_header = false;
  for (const auto& pair : head->at("headers").as_array()) {
    if (pair.as_array()[0] == "X-Test" && pair.as_array()[1] == "yes") saw_header = true;
  }
  EXPECT_TRUE(saw_header);
  const auto body_id = head->at("rid").to_number<std::uint64_t>();
  std::string body;
  // Every chunk ends in a flag byte: 0 after data, 1 for the end. "piece-0;" delivered whole is 9
  // bytes, and the end is a chunk of just the one byte. Pieces may arrive merged or split, so only
  // the joined body is compared.
  while (true) {
    auto chunk = read(plugin, body_id);
    ASSERT_TRUE(chunk) << chunk.error();
    ASSERT_FALSE(chunk->empty());
    if (chunk->back() == '\1') {
      EXPECT_EQ(chunk->size(), 1u);
      break;
    }
    EXPECT_EQ(chunk->back(), '\0');
    body += chunk->substr(0, chunk->size() - 1);
  }
  EXPECT_EQ(body, "piece-0;piece-1;piece-2;piece-3;piece-4;");
  EXPECT_NE(server.last_request().find("X-Caller: page"), std::string::npos);
  // Reading the end flag frees the body, so nothing is left and a further read of the same id
  // fails.
  EXPECT_EQ(plugin.resources(), 0u);
  EXPECT_FALSE(read(plugin, body_id));
}

TEST(HttpFetch, NoContentAnswerFreesItsBodyAtOnce) {
  LocalServer server;
  desktop::http_fetch::FetchPlugin plugin;
  auto rid = plugin.fetch(config(server.url("/nocontent")), fetch_scopes());
  ASSERT_TRUE(rid);
  auto head = send(plugin, *rid);
  ASSERT_TRUE(head) << head.error();
  EXPECT_EQ(head->at("status"), 204);
  // Nobody reads this body, so the plugin has to free it unasked. That may happen shortly after
  // the head is delivered, hence the polling for up to 100 x 20 ms, or 2 s.
  for (int i = 0; i < 100 && plugin.resources() != 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(plugin.resources(), 0u);
}

TEST(HttpFetch, CancelAfterTheHeadEndsTheBodyOnce) {
  LocalServer server;
  desktop::http_fetch::FetchPlugin plugin;
  auto rid = plugin.fetch(config(server.url("/slow")), fetch_scopes());
  ASSERT_TRUE(rid);
  auto head = send(plugin, *rid);
  ASSERT_TRUE(head) << head.error();
  const auto body_id = head->at("rid").to_number<std::uint64_t>();
  auto first = read(plugin, body_id);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, std::string("first") + '\0');
  // This read hangs, as the server sends nothing more. Cancelling by the request's id, not the
  // body's, must still end it with an error, and the wait before get() keeps a failure from
  // blocking the test.
  auto pending = read_async(plugin, body_id);
  EXPECT_TRUE(plugin.cancel(*rid));
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(pending.get(), common::Result<std::string>(common::fail("Request cancelled")));
  EXPECT_FALSE(plugin.cancel(*rid));  // a second cancel has nothing left to cancel
  EXPECT_FALSE(plugin.cancel_body(body_id));
  EXPECT_EQ(plugin.resources(), 0u);
}

TEST(HttpFetch, RedirectsFollowHttpAndRefuseOtherSchemes) {
  LocalServer server;
  desktop::http_fetch::FetchPlugin plugin;
  auto rid = plugin.fetch(config(server.url("/to-echo"), "POST", "payload"), fetch_scopes());
  ASSERT_TRUE(rid);
  auto head = send(plugin, *rid);
  ASSERT_TRUE(head) << head.error();
  EXPECT_EQ(head->at("status"), 200);
  // The head reports the URL reached after the redirect, not the one requested.
  EXPECT_EQ(std::string(head->at("url").as_string()), server.url("/echo?x=1"));
  auto chunk = read(plugin, head->at("rid").to_number<std::uint64_t>());
  ASSERT_TRUE(chunk);
  EXPECT_EQ(*chunk, std::string("GET /echo?x=1 ") + '\0');  // 303 turns the POST into a GET

  // fetch() sees only the http address and accepts it. The ftp address first appears in the
  // server's answer, so the refusal comes out of send().
  auto ftp = plugin.fetch(config(server.url("/to-ftp")), fetch_scopes());
  ASSERT_TRUE(ftp);
  auto refused = send(plugin, *ftp);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "redirect to a URL that is not http or https refused: ftp://127.0.0.1/file");
}

TEST(HttpFetch, RequestBodiesAreSentAndTheScopeIsChecked) {
  LocalServer server;
  desktop::http_fetch::FetchPlugin plugin;
  // The explicit length keeps the NUL and the "b" after it; a plain literal would stop at "a".
  auto rid = plugin.fetch(config(server.url("/echo"), "PUT", std::string("a\0b", 3)), fetch_scopes());
  ASSERT_TRUE(rid);
  auto head = send(plugin, *rid);
  ASSERT_TRUE(head) << head.error();
  auto chunk = read(plugin, head->at("rid").to_number<std::uint64_t>());
  ASSERT_TRUE(chunk);
  // 14 bytes: 10 for "PUT /echo ", 3 for the body and 1 for the data flag.
  EXPECT_EQ(*chunk, std::string("PUT /echo a\0b\0", 14));

  for (const char* url : {"ftp://127.0.0.1/x", "file:///etc/passwd", "ws://127.0.0.1/", "data:text/plain,hi"}) {
    auto refused = plugin.fetch(config(url), fetch_scopes());
    ASSERT_FALSE(refused) << url;
    EXPECT_EQ(refused.error(), std::string("url not allowed on the configured scope: ") + url);
  }
}

// A NUL in the method, a header name or a header value makes fetch() itself fail, so no id is
// given out and nothing stays registered.
TEST(HttpFetch, NulBytesInTheMethodOrHeadersAreRefused) {
  desktop::http_fetch::FetchPlugin plugin;
  auto method = config("http://127.0.0.1:1/");
  method.as_object()["method"] = std::string("GET\0X", 5);
  auto name = config("http://127.0.0.1:1/");
  name.as_object()["headers"] = boost::json::array{boost::json::array{std::string("X-A\0", 4), "v"}};
  auto value = config("http://127.0.0.1:1/");
  value.as_object()["headers"] = boost::json::array{boost::json::array{"X-A", std::string("v\0Host: x", 10)}};
  for (const auto& [request, error] : {std::pair{method, "参数 method 包含空字符"}, std::pair{name, "参数 headers 包含空字符"},
                                       std::pair{value, "参数 headers 包含空字符"}}) {
    auto refused = plugin.fetch(request, fetch_scopes());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), error);
  }
  EXPECT_EQ(plugin.resources(), 0u);
}

// Nothing is expected to listen on port 1. fetch() still succeeds because it does not connect; the
// error arrives through send(), which also frees the request and its body.
TEST(HttpFetch, ConnectionFailuresReachTheHeadAndFreeTheRequest) {
  desktop::http_fetch::FetchPlugin plugin;
  auto rid = plugin.fetch(config("http://127.0.0.1:1/"), fetch_scopes());
  ASSERT_TRUE(rid);
  auto head = send(plugin, *rid);
  ASSERT_FALSE(head);
  EXPECT_FALSE(head.error().empty());
  EXPECT_EQ(plugin.resources(), 0u);
}

// A request that was fetched but never sent has no answer or read that would free it, so reset()
// has to.
TEST(HttpFetch, ResetDropsRequestsNeverSent) {
  desktop::http_fetch::FetchPlugin plugin;
  ASSERT_TRUE(plugin.fetch(config("http://127.0.0.1:1/"), fetch_scopes()));
  EXPECT_EQ(plugin.resources(), 2u);  // the request and its body-to-be
  plugin.reset();
  EXPECT_EQ(plugin.resources(), 0u);
}

// The router runs on the main thread: the fetch command (whose body holds the whole request
// body as byte values) must leave it at once and answer from elsewhere.
TEST(HttpFetch, FetchCommandParsesItsBodyOffTheRoutersThread) {
  // Static, so that the authority given to the router outlives it.
  static const auto ctx = context::build(&desktop::placeholder_asset);
  desktop::ipc::Router router(ctx.authority);
  desktop::http_fetch::FetchPlugin plugin;
  plugin.install(router);
  struct Case {
    std::string body;
    bool admitted;
  };
  // The first body is large on purpose: each of its 256 KiB is written as the number 120 plus a
  // comma, about 1 MiB of JSON. The other two fail at the scope check and at parsing, and these
  // refusals must leave the router's thread as well.
  const Case cases[] = {
      {R"({"clientConfig":)" + common::json::write(config("http://127.0.0.1:1/", "POST",
                                                          std::string(256 << 10, 'x'))) + "}",
       true},
      {R"({"clientConfig":{"url":"file:///etc/passwd"}})", false},
      {"{not json", false},
  };
  for (const auto& c : cases) {
    desktop::ipc::Request request;
    request.command = "plugin:http|fetch";
    request.origin = "qvxapp://localhost";
    request.window_label = "main";
    request.webview_label = "main";
    request.content_type = "application/json";
    request.body = c.body;
    auto answered = std::make_shared<std::promise<std::pair<desktop::ipc::Response, std::thread::id>>>();
    auto answer = answered->get_future();
    // The callback records the thread it runs on, which is what this test is about; the status
    // only shows whether the request was admitted.
    router.handle(std::move(request), nullptr, [answered](desktop::ipc::Response response) {
      answered->set_value({std::move(response), std::this_thread::get_id()});
    });
    ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
    const auto [response, thread] = answer.get();
    EXPECT_NE(thread, std::this_thread::get_id()) << c.body.substr(0, 40);
    EXPECT_EQ(response.status == 200, c.admitted) << response.body;
  }
  // Only the admitted request is still registered, as a request and its body; the two refused ones
  // left nothing.
  EXPECT_EQ(plugin.resources(), 2u);
}

}  // namespace
