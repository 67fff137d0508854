#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <thread>

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include "bridge/server.hpp"
#include "bridge/event_loops.hpp"
#include "bridge/state.hpp"
#include "common/json.hpp"
#include "support.hpp"

namespace {

using namespace bridge_test;
using namespace std::chrono_literals;

constexpr const char* kUpgradeHeaders[] = {
    "Connection: Upgrade", "Upgrade: websocket", "Sec-WebSocket-Version: 13",
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=="};

std::vector<std::string> upgrade_headers(std::vector<std::string> extra = {}) {
  std::vector<std::string> h(std::begin(kUpgradeHeaders), std::end(kUpgradeHeaders));
  h.insert(h.end(), extra.begin(), extra.end());
  return h;
}

// A server on a free port with an upstream that refuses connections unless a test sets one.
class FrontDoor : public ::testing::Test {
 protected:
  void start(bridge::ServerOptions options = {},
             std::function<void(std::string)> on_stopped = {}) {
    options.port = 0;
    if (!options.upstream_url) options.upstream_url = "http://127.0.0.1:9/api";
    options.web_origins = std::vector<std::string>{"https://tessaly.ai", "https://www.tessaly.ai"};
    server_ = std::make_unique<bridge::Server>(std::move(options));
    ASSERT_TRUE(server_->start(std::move(on_stopped)));
    port_ = server_->port();
  }
  std::unique_ptr<bridge::Server> server_;
  std::uint16_t port_ = 0;
};

TEST_F(FrontDoor, HostCheckRefusesEveryOtherSpelling) {
  start();
  const auto p = std::to_string(port_);
  const std::pair<std::string, unsigned> cases[] = {
      {"127.0.0.1:" + p, 404}, {"localhost:" + p, 404},        {"127.0.0.1", 403},
      {"LOCALHOST:" + p, 403}, {"localhost.:" + p, 403},       {"[::1]:" + p, 403},
      {"evil.example:" + p, 403}, {"localhost.evil.example:" + p, 403}};
  for (const auto& [host, status] : cases) {
    auto a = roundtrip(port_, request("GET", "/nothing", port_, {"Host: " + host}, "", false));
    EXPECT_EQ(a.status, status) << host;
    if (status == 403) {
      EXPECT_EQ(a.body, R"({"error":{"code":"invalid_host","message":"Invalid local service address","param":null,"type":"invalid_request_error"}})");
      EXPECT_FALSE(a.has("access-control-allow-methods"));
    }
  }
  auto absent = roundtrip(port_, request("GET", "/v1", port_, upgrade_headers(), "", false));
  EXPECT_EQ(absent.status, 403u);
  auto api = roundtrip(port_, request("GET", "/api/v1/models", port_,
                                     {"Host: other.example:" + p, "Origin: http://x.example"}, "",
                                     false));
  EXPECT_EQ(api.status, 403u);
  EXPECT_EQ(api.header("access-control-allow-origin"), "http://x.example");
  EXPECT_EQ(api.header("access-control-allow-methods"), "GET, POST, OPTIONS");
}

TEST_F(FrontDoor, WebSocketEndpointChecksOriginThenHandshake) {
  start();
  const std::pair<std::vector<std::string>, unsigned> cases[] = {
      {upgrade_headers(), 101},
      {upgrade_headers({"Origin: http://localhost:5173"}), 101},
      {upgrade_headers({"Origin: https://127.0.0.1"}), 101},
      {upgrade_headers({"Origin: http://[::1]:8080"}), 101},
      {upgrade_headers({"Origin: qvxapp://localhost"}), 101},
      {upgrade_headers({"Origin: https://www.tessaly.ai"}), 101},
      {upgrade_headers({"Origin: http://localhost.example"}), 403},
      {upgrade_headers({"Origin: ws://localhost"}), 403},
      {upgrade_headers({"Origin: null"}), 403},
      {{"Origin: http://localhost:5173"}, 400},
      {{"Connection: Upgrade", "Upgrade: websocket", "Sec-WebSocket-Version: 12",
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=="}, 400},
      {{"Connection: keep-alive", "Upgrade: websocket", "Sec-WebSocket-Version: 13",
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=="}, 400},
      {{"Connection: keep-alive, Upgrade", "Upgrade: WebSocket", "Sec-WebSocket-Version: 13",
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=="}, 101},
      {{"Connection: Upgrade", "Upgrade: websocket", "Sec-WebSocket-Version: 13"}, 400},
  };
  for (const auto& [headers, status] : cases) {
    asio::io_context io;
    auto s = connect_to(io, port_);
    write_all(s, request("GET", "/v1?x=1", port_, headers));
    boost::beast::flat_buffer buf;
    bhttp::response_parser<bhttp::string_body> p;
    if (status == 101) p.skip(true);
    bhttp::read_header(s, buf, p);
    if (status != 101) bhttp::read(s, buf, p);
    auto a = to_answer(p.get());
    EXPECT_EQ(a.status, status) << (headers.empty() ? "" : headers.back());
    if (status == 101) {
      EXPECT_EQ(a.header("sec-websocket-accept"), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    } else if (status == 403) {
      EXPECT_EQ(a.body, R"({"error":{"code":"untrusted_origin","message":"This website cannot access the local client","param":null,"type":"invalid_request_error"}})");
    } else {
      EXPECT_EQ(a.body, R"({"error":{"code":"invalid_upgrade","message":"Invalid WebSocket upgrade","param":null,"type":"invalid_request_error"}})");
    }
  }
  auto options = roundtrip(port_, request("OPTIONS", "/v1", port_, upgrade_headers()));
  EXPECT_EQ(options.status, 400u);
}

TEST_F(FrontDoor, NotFoundPreflightAndCors) {
  start();
  for (const char* path : {"/v1/", "/v2", "/api"}) {
    auto a = roundtrip(port_, request("GET", path, port_, {"Origin: http://a.example"}));
    EXPECT_EQ(a.status, 404u) << path;
    EXPECT_EQ(a.body, R"({"error":{"code":"not_found","message":"API endpoint not found","param":null,"type":"invalid_request_error"}})");
    EXPECT_FALSE(a.has("access-control-allow-origin")) << path;
  }
  auto pre = roundtrip(port_, request("OPTIONS", "/api/anything/at/all", port_,
                                     {"Origin: https://evil.example"}));
  EXPECT_EQ(pre.status, 204u);
  EXPECT_EQ(pre.body, "");
  EXPECT_EQ(pre.header("access-control-allow-origin"), "https://evil.example");
  EXPECT_EQ(pre.header("vary"), "Origin");
  EXPECT_EQ(pre.header("access-control-allow-methods"), "GET, POST, OPTIONS");
  EXPECT_EQ(pre.header("access-control-allow-headers"),
            "Authorization, Content-Type, x-api-key, x-goog-api-key, anthropic-version, "
            "anthropic-beta, openai-beta, x-client-request-id");
  EXPECT_EQ(pre.header("access-control-expose-headers"), "x-request-id, content-type");
  EXPECT_EQ(pre.header("access-control-allow-private-network"), "true");

  auto gemini = roundtrip(port_, request("POST", "/api/v1beta/models/m:countTokens", port_, {}, "{}"));
  EXPECT_EQ(gemini.status, 404u);
  EXPECT_EQ(gemini.body, R"({"error":{"code":404,"message":"API endpoint not found","status":"Not Found"}})");
  auto anthropic = roundtrip(port_, request("GET", "/api/v1/messages", port_));
  EXPECT_EQ(anthropic.body, R"({"error":{"message":"API endpoint not found","type":"invalid_request_error"},"type":"error"})");
  EXPECT_EQ(anthropic.header("access-control-allow-methods"), "GET, POST, OPTIONS");
  EXPECT_FALSE(anthropic.has("access-control-allow-origin"));
  EXPECT_FALSE(anthropic.has("vary"));
}

TEST_F(FrontDoor, KeepAliveServesSeveralRequestsOnOneConnection) {
  start();
  asio::io_context io;
  auto s = connect_to(io, port_);
  boost::beast::flat_buffer buf;
  for (int i = 0; i < 3; ++i) {
    write_all(s, request("OPTIONS", "/api/x", port_));
    bhttp::response<bhttp::string_body> res;
    bhttp::read(s, buf, res);
    EXPECT_EQ(res.result_int(), 204u);
  }
}

// Every socket of the server, the listener and accepted connections, is closed on exec, so
// that no child process keeps the port bound after the application ends.
TEST_F(FrontDoor, SocketsAreNotInheritedByChildren) {
  start();
  asio::io_context io;
  auto s = connect_to(io, port_);
  write_all(s, request("OPTIONS", "/api/x", port_));
  boost::beast::flat_buffer buf;
  bhttp::response<bhttp::string_body> res;
  bhttp::read(s, buf, res);
  int server_sockets = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) continue;
    if (local.sin_family != AF_INET || ntohs(local.sin_port) != port_) continue;
    ++server_sockets;
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "fd " << fd;
  }
  EXPECT_GE(server_sockets, 2);  // the listener and the accepted connection
}

TEST_F(FrontDoor, IdleAndHalfSentHeadsAreClosed) {
  bridge::ServerOptions options;
  options.header_timeout = 300ms;
  start(options);
  asio::io_context io;
  auto idle = connect_to(io, port_);
  auto half = connect_to(io, port_);
  write_all(half, "GET /v1 HTTP/1.1\r\nHost: 127.0.0.1");
  EXPECT_TRUE(closed_without_bytes(idle));
  EXPECT_TRUE(closed_without_bytes(half));
}

TEST_F(FrontDoor, ConnectionsBeyondTheLimitAreClosedWithoutAnswer) {
  start();
  asio::io_context io;
  std::vector<tcp::socket> open;
  for (int i = 0; i < 32; ++i) {
    open.push_back(connect_to(io, port_));
    // One round trip each, so that every connection surely holds its permit.
    write_all(open.back(), request("OPTIONS", "/api/x", port_));
    boost::beast::flat_buffer buf;
    bhttp::response<bhttp::string_body> res;
    bhttp::read(open.back(), buf, res);
    ASSERT_EQ(res.result_int(), 204u);
  }
  auto extra = connect_to(io, port_);
  EXPECT_TRUE(closed_without_bytes(extra));
  open.front().close();
  open.erase(open.begin());
  // The freed permit comes back once the server has seen the close.
  bool served = false;
  for (int attempt = 0; attempt < 200 && !served; ++attempt) {
    auto s = connect_to(io, port_);
    boost::system::error_code ec;
    asio::write(s, asio::buffer(request("OPTIONS", "/api/x", port_)), ec);
    boost::beast::flat_buffer buf;
    bhttp::response<bhttp::string_body> res;
    bhttp::read(s, buf, res, ec);
    served = !ec && res.result_int() == 204u;
    if (!served) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(served);
}

// Lowers the soft limit on open descriptors to the highest one in use and fills every free
// one below it, so that the next descriptor this process asks for is refused (EMFILE), until
// release() or the end of its life.
class DescriptorsExhausted {
 public:
  DescriptorsExhausted() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    int highest = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      highest = std::max(highest, std::stoi(entry.path().filename().string()));
    }
    rlimit lowered = saved_;
    lowered.rlim_cur = static_cast<rlim_t>(highest) + 1;
    ::setrlimit(RLIMIT_NOFILE, &lowered);
    top_up();
  }
  // Takes every descriptor freed since, e.g. by a thread that closed one of its own.
  void top_up() {
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers_.push_back(fd);
    refused_ = errno == EMFILE;
  }
  ~DescriptorsExhausted() { release(); }
  DescriptorsExhausted(const DescriptorsExhausted&) = delete;
  DescriptorsExhausted& operator=(const DescriptorsExhausted&) = delete;

  // True when the last open was refused for want of a descriptor.
  bool exhausted() const { return refused_; }
  void release() {
    for (const int fd : fillers_) ::close(fd);
    fillers_.clear();
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }

 private:
  rlimit saved_{};
  std::vector<int> fillers_;
  bool refused_ = false;
};

// True when `s` has something to read (or has been closed) within `limit`.
bool readable_within(tcp::socket& s, std::chrono::milliseconds limit) {
  pollfd p{s.native_handle(), POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(limit.count())) == 1;
}

// Out of descriptors, the server cannot take a connection from the listen queue: it is not
// answered, and the service goes on. Once descriptors are free again the same connection is
// served, without the client trying again.
TEST_F(FrontDoor, RunningOutOfDescriptorsPausesTheAcceptLoop) {
  bridge::ServerOptions options;
  options.accept_pause = 20ms;
  std::mutex m;
  std::string stopped;
  ASSERT_NO_FATAL_FAILURE(start(options, [&](std::string text) {
    std::lock_guard lock(m);
    stopped = std::move(text);
  }));
  // One request first: the accept loop is then running, and whatever the server opens and
  // closes while it starts up is done with before the descriptors run out.
  ASSERT_EQ(roundtrip(port_, request("OPTIONS", "/api/x", port_)).status, 204u);

  asio::io_context io;
  tcp::socket waiting(io);
  waiting.open(tcp::v4());  // its descriptor is taken before the limit
  {
    DescriptorsExhausted exhausted;
    // The first connection's descriptor may still be on its way to being closed.
    std::this_thread::sleep_for(100ms);
    exhausted.top_up();
    ASSERT_TRUE(exhausted.exhausted());
    waiting.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
    write_all(waiting, request("OPTIONS", "/api/x", port_));
    EXPECT_FALSE(readable_within(waiting, 300ms));  // no answer while no descriptor is free
  }
  ASSERT_TRUE(readable_within(waiting, 10000ms));
  boost::beast::flat_buffer buf;
  bhttp::response<bhttp::string_body> res;
  boost::system::error_code ec;
  bhttp::read(waiting, buf, res, ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(res.result_int(), 204u);
  EXPECT_EQ(roundtrip(port_, request("OPTIONS", "/api/x", port_)).status, 204u);
  std::lock_guard lock(m);
  EXPECT_EQ(stopped, "");
}

// Connects to 127.0.0.1:`port` from a child process running as `uid` (and group `uid`),
// sends `text` and returns every byte received until the server closes the connection (or
// 10 s pass). Fails the test when the child could not take that identity or connect.
std::string exchange_as(uid_t uid, std::uint16_t port, const std::string& text) {
  int out[2];
  if (::pipe(out) != 0) {
    ADD_FAILURE() << "pipe";
    return {};
  }
  const pid_t child = ::fork();
  if (child == 0) {
    // Only system calls from here on: the parent has other threads.
    ::close(out[0]);
    if (uid != ::geteuid() && (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 ||
                               ::setresuid(uid, uid, uid) != 0)) {
      ::_exit(2);
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) ::_exit(3);
    const timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) ::_exit(4);
    char piece[4096];
    for (ssize_t n; (n = ::read(fd, piece, sizeof piece)) > 0;) {
      if (::write(out[1], piece, static_cast<std::size_t>(n)) != n) ::_exit(5);
    }
    ::_exit(0);
  }
  ::close(out[1]);
  std::string got;
  char piece[4096];
  for (ssize_t n; (n = ::read(out[0], piece, sizeof piece)) > 0;) got.append(piece, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  return got;
}

// Programs of the application's own account are served; another account's connection is
// answered 403 before its request is read, on the WebSocket endpoint and on the relay alike.
TEST_F(FrontDoor, OnlyTheApplicationsOwnAccountIsServed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  FakeUpstream upstream([](tcp::socket& s, const FakeUpstream::Seen&) {
    write_all(s, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}");
  });
  bridge::ServerOptions options;
  options.upstream_url = upstream.url("/api");
  options.hello_timeout = 200ms;  // the own account's upgraded connection ends soon after
  start(options);
  constexpr uid_t kOther = 65534;
  const std::string refusal =
      R"({"error":{"code":"untrusted_user","message":"This user account cannot access the local client","param":null,"type":"invalid_request_error"}})";
  const struct {
    const char* name;
    uid_t uid;
    std::string request;
    std::string status_line;
  } cases[] = {
      {"own account, /v1", ::geteuid(), request("GET", "/v1", port_, upgrade_headers()),
       "HTTP/1.1 101 "},
      {"own account, relay", ::geteuid(),
       request("GET", "/api/v1/models", port_, {"x-api-key: k", "Connection: close"}),
       "HTTP/1.1 200 "},
      {"other account, /v1", kOther, request("GET", "/v1", port_, upgrade_headers()),
       "HTTP/1.1 403 "},
      {"other account, relay", kOther,
       request("GET", "/api/v1/models", port_, {"x-api-key: k", "Connection: close"}),
       "HTTP/1.1 403 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = exchange_as(c.uid, port_, c.request);
    ASSERT_TRUE(got.starts_with(c.status_line)) << got;
    if (c.uid == kOther) {
      bhttp::response_parser<bhttp::string_body> parser;
      boost::system::error_code ec;
      parser.eager(true);
      parser.put(asio::buffer(got), ec);
      ASSERT_FALSE(ec) << ec.message();
      ASSERT_TRUE(parser.is_done());
      EXPECT_EQ(parser.get()[bhttp::field::content_type], "application/json");
      EXPECT_EQ(parser.get().body(), refusal);
    }
  }
  // Only the own account's relay request reached the upstream.
  EXPECT_EQ(upstream.seen().size(), 1u);
}

// Handshakes the rules accept but a stricter WebSocket layer would refuse: the answer is
// still 101 with the accept value of the client's own key, and the connection works.
TEST_F(FrontDoor, EveryHandshakeTheRulesAcceptIsAccepted) {
  start();
  struct Case {
    std::vector<std::string> headers;
    std::string accept;
  };
  const Case cases[] = {
      {{"Connection: keep-alive Upgrade", "Upgrade: websocket", "Sec-WebSocket-Version: 13",
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=="},
       "s3pPLMBiTxaQ9kYGzzhZRbK+xOo="},
      {{"Connection: Upgrade", "Upgrade: websocket", "Sec-WebSocket-Version: 13",
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==abcd"},
       "e+uYtNwEkxtGZz7S6rBHiVO9K10="},
      {{"Connection: keep-alive Upgrade", "Upgrade: websocket", "Sec-WebSocket-Version: 13",
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==abcd"},
       "e+uYtNwEkxtGZz7S6rBHiVO9K10="},
  };
  for (const auto& [headers, accept] : cases) {
    SCOPED_TRACE(headers[0] + " / " + headers[3]);
    asio::io_context io;
    auto s = connect_to(io, port_);
    write_all(s, request("GET", "/v1", port_, headers));
    boost::beast::flat_buffer buf;
    bhttp::response_parser<bhttp::empty_body> p;
    p.skip(true);
    boost::system::error_code ec;
    bhttp::read_header(s, buf, p, ec);
    ASSERT_FALSE(ec) << ec.message();
    const auto a = p.get();
    ASSERT_EQ(a.result_int(), 101u);
    EXPECT_EQ(a[bhttp::field::sec_websocket_accept], accept);
    EXPECT_EQ(a[bhttp::field::connection], "Upgrade");
    // A masked text frame with the hello, then the ready frame back.
    const std::string hello = R"({"type":"hello","version":1})";
    std::string frame = {static_cast<char>(0x81), static_cast<char>(0x80 | hello.size()), 1, 2, 3, 4};
    for (std::size_t i = 0; i < hello.size(); ++i) frame += static_cast<char>(hello[i] ^ (i % 4 + 1));
    write_all(s, frame);
    std::string got(2 + 28, '\0');
    const auto in_buffer = std::min(buf.size(), got.size());
    asio::buffer_copy(asio::buffer(got), buf.data(), in_buffer);
    asio::read(s, asio::buffer(got.data() + in_buffer, got.size() - in_buffer));
    EXPECT_EQ(got.substr(2), R"({"type":"ready","version":1})");
  }
}

// ---- relay ----------------------------------------------------------------------------

// An upstream API that reads requests and never answers. It keeps every connection, so it can
// tell which ones the relay has dropped.
class SilentUpstream {
 public:
  // `begin`: what it writes after each request before it falls silent (nothing by default).
  explicit SilentUpstream(std::string begin = {})
      : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        begin_(std::move(begin)) {
    thread_ = std::thread([this] { run(); });
  }
  ~SilentUpstream() {
    stop_ = true;
    boost::system::error_code ec;
    tcp::socket wake(io_);
    wake.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + path;
  }
  // True once `n` requests have arrived (false after 10 s).
  bool wait_for_requests(std::size_t n) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, 10s, [&] { return held_.size() >= n; });
  }
  // How many of the relay's connections have been closed by the relay.
  std::size_t dropped() {
    std::lock_guard lock(m_);
    std::size_t n = 0;
    for (auto& s : held_) {
      char c;
      if (::recv(s.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0) ++n;
    }
    return n;
  }

 private:
  void run() {
    while (!stop_) {
      tcp::socket s(io_);
      boost::system::error_code ec;
      acceptor_.accept(s, ec);
      if (ec || stop_) return;
      boost::beast::flat_buffer buf;
      bhttp::request<bhttp::string_body> req;
      bhttp::read(s, buf, req, ec);
      if (ec) continue;
      if (!begin_.empty()) asio::write(s, asio::buffer(begin_), ec);
      std::lock_guard lock(m_);
      held_.push_back(std::move(s));
      cv_.notify_all();
    }
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::string begin_;
  std::atomic<bool> stop_{false};
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<tcp::socket> held_;
  std::thread thread_;
};

// A hello/ready round trip on "/v1"; false when the server closed the connection instead.
bool websocket_admitted(std::uint16_t port) {
  namespace websocket = boost::beast::websocket;
  asio::io_context io;
  websocket::stream<tcp::socket> ws(io);
  boost::system::error_code ec;
  ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  if (ec) return false;
  ws.handshake("127.0.0.1:" + std::to_string(port), "/v1", ec);
  if (ec) return false;
  ws.text(true);
  ws.write(asio::buffer(std::string(R"({"type":"hello","version":1})")), ec);
  boost::beast::flat_buffer buf;
  ws.read(buf, ec);
  return !ec && boost::beast::buffers_to_string(buf.data()) == R"({"type":"ready","version":1})";
}

// True once `condition` holds; false when it still does not after `limit`. Checks again
// every few milliseconds.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
}

std::string sse_head() {
  return "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n"
         "Connection: close\r\n\r\n";
}

std::string chunk(const std::string& data) {
  char size[16];
  std::snprintf(size, sizeof size, "%zx", data.size());
  return std::string(size) + "\r\n" + data + "\r\n";
}

class RelayServer : public FrontDoor {
 protected:
  void start_with(FakeUpstream& upstream, const std::string& base_path = "/api",
                  bridge::ServerOptions options = {}) {
    options.upstream_url = upstream.url(base_path);
    start(std::move(options));
  }

  // What a client reads of a relayed POST /api/v1/messages: the answer as far as it came, and
  // the read's error when it was broken off.
  struct Read {
    boost::system::error_code ec;
    unsigned status = 0;
    std::string body;
  };
  Read post_messages() {
    asio::io_context io;
    auto s = connect_to(io, port_);
    write_all(s, request("POST", "/api/v1/messages", port_, {"x-api-key: k"}, "{}"));
    boost::beast::flat_buffer buf;
    bhttp::response_parser<bhttp::string_body> p;
    Read read;
    bhttp::read(s, buf, p, read.ec);
    read.status = p.get().result_int();
    read.body = p.get().body();
    return read;
  }
};

// 32 relayed requests wait for an upstream that never answers, holding every connection
// slot; their clients hang up. Each request is abandoned at once (its upstream connection
// closed) and its slot is free for the next client, long before the upstream's time limit.
TEST_F(RelayServer, AClientThatHangsUpGivesItsSlotBackAtOnce) {
  SilentUpstream upstream;
  bridge::ServerOptions options;
  options.upstream_url = upstream.url("/api");
  start(options);
  asio::io_context io;
  std::vector<tcp::socket> clients;
  for (int i = 0; i < 32; ++i) {
    clients.push_back(connect_to(io, port_));
    write_all(clients.back(), request("POST", "/api/v1/messages", port_, {"x-api-key: k"}, "{}"));
  }
  ASSERT_TRUE(upstream.wait_for_requests(32));
  auto extra = connect_to(io, port_);
  EXPECT_TRUE(closed_without_bytes(extra));  // every slot is taken
  clients.clear();
  bool admitted = false;
  for (int attempt = 0; attempt < 500 && !admitted; ++attempt) {
    admitted = websocket_admitted(port_);
    if (!admitted) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(admitted);
  for (int attempt = 0; attempt < 500 && upstream.dropped() < 32; ++attempt) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(upstream.dropped(), 32u);
}

// As above, but each client has also sent more of a next request than the relay takes into
// its read buffer, so the end of its stream lies behind bytes that stay in the socket; the
// clients hang up while the upstream is silent or after it has begun its answer (unread: the
// client's close then sends a reset). Their slots still come back at once.
TEST_F(RelayServer, AHangUpBehindALargePipelinedRequestGivesTheSlotBack) {
  const std::pair<const char*, std::string> cases[] = {
      {"silent upstream", ""},
      {"answer begun", sse_head() + chunk("data: 1\n\n")},
  };
  for (const auto& [name, begin] : cases) {
    SCOPED_TRACE(name);
    SilentUpstream upstream(begin);
    bridge::ServerOptions options;
    options.upstream_url = upstream.url("/api");
    start(options);
    const std::string next =
        request("POST", "/api/v1/messages", port_, {"x-api-key: k"}, std::string(96 * 1024, 'x'));
    asio::io_context io;
    std::vector<tcp::socket> clients;
    for (int i = 0; i < 32; ++i) {
      clients.push_back(connect_to(io, port_));
      write_all(clients.back(),
                request("POST", "/api/v1/messages", port_, {"x-api-key: k"}, "{}") + next);
    }
    ASSERT_TRUE(upstream.wait_for_requests(32));
    auto extra = connect_to(io, port_);
    EXPECT_TRUE(closed_without_bytes(extra));  // every slot is taken
    clients.clear();
    EXPECT_TRUE(eventually([&] { return websocket_admitted(port_); }));
    EXPECT_TRUE(eventually([&] { return upstream.dropped() == 32; }));
  }
}

// However a client leaves while its request waits for the upstream — it closes, resets or
// only shuts down its sending side — the request is abandoned at once (its upstream connection
// closed), also when the connection served a refused request before.
TEST_F(RelayServer, EveryWayOfLeavingAbandonsTheRelayedRequest) {
  enum class Leave { close, reset, half_close };
  const struct {
    const char* name;
    Leave leave;
    bool earlier_request;
  } cases[] = {
      {"close", Leave::close, false},
      {"reset", Leave::reset, false},
      {"half close", Leave::half_close, false},
      {"half close after a refused request", Leave::half_close, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SilentUpstream upstream;
    bridge::ServerOptions options;
    options.upstream_url = upstream.url("/api");
    start(options);
    asio::io_context io;
    auto s = connect_to(io, port_);
    if (c.earlier_request) {
      write_all(s, request("GET", "/api/v1/models", port_));  // no key: 401, kept alive
      boost::beast::flat_buffer buf;
      bhttp::response<bhttp::string_body> refused;
      bhttp::read(s, buf, refused);
      ASSERT_EQ(refused.result_int(), 401u);
    }
    write_all(s, request("POST", "/api/v1/messages", port_, {"x-api-key: k"}, "{}"));
    ASSERT_TRUE(upstream.wait_for_requests(1));
    EXPECT_EQ(upstream.dropped(), 0u);
    switch (c.leave) {
      case Leave::close:
        s.close();
        break;
      case Leave::reset:
        s.set_option(asio::socket_base::linger(true, 0));
        s.close();
        break;
      case Leave::half_close:
        s.shutdown(tcp::socket::shutdown_send);
        break;
    }
    EXPECT_TRUE(eventually([&] { return upstream.dropped() == 1; }));
  }
}

// A pipelined next request behind a relayed one is not taken for a client that has gone.
TEST_F(RelayServer, APipelinedRequestIsServedAfterTheRelayedOne) {
  FakeUpstream upstream([](tcp::socket& s, const FakeUpstream::Seen&) {
    std::this_thread::sleep_for(100ms);  // the client's next request arrives meanwhile
    write_all(s, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
  });
  start_with(upstream);
  asio::io_context io;
  auto s = connect_to(io, port_);
  write_all(s, request("POST", "/api/v1/messages", port_, {"x-api-key: k"}, "{}") +
                   request("OPTIONS", "/api/x", port_));
  boost::beast::flat_buffer buf;
  bhttp::response<bhttp::string_body> relayed, next;
  bhttp::read(s, buf, relayed);
  EXPECT_EQ(relayed.result_int(), 200u);
  EXPECT_EQ(relayed.body(), "ok");
  bhttp::read(s, buf, next);
  EXPECT_EQ(next.result_int(), 204u);
}

// Loops that hand a connection on between every two of its requests (every measure counts
// as saturated, every other loop as idle): keep-alive requests with bodies, a pipelined pair
// (the second request moves with what was read of it) and a WebSocket upgrade after moves are
// served as on one loop, and a client that hangs up after moving gives its slot back.
TEST_F(RelayServer, ConnectionsThatMoveBetweenLoopsAreServedAsBefore) {
  FakeUpstream upstream([](tcp::socket& s, const FakeUpstream::Seen& seen) {
    write_all(s, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(seen.body.size()) +
                     "\r\n\r\n" + seen.body);
  });
  // Outlives the server (whose accept task ends after the test), as the process-wide loops do.
  static auto& loops = *new bridge::EventLoops(
      3, "test-loop", {.fill = 8, .window = 0ns, .busy = 0, .idle = 1001});
  bridge::ServerOptions options;
  options.loops = &loops;
  options.max_connections = 4;
  start_with(upstream, "/api", options);
  asio::io_context io;
  std::vector<tcp::socket> clients;  // several on a loop, so that it hands them on
  for (int i = 0; i < 3; ++i) clients.push_back(connect_to(io, port_));
  std::vector<boost::beast::flat_buffer> buffers(clients.size());
  const auto post = [&](int n) {
    return request("POST", "/api/v1/messages", port_, {"x-api-key: k"},
                   "{\"n\":" + std::to_string(n) + "}");
  };
  bool spread = false;
  for (int round = 0; round < 12; ++round) {
    for (std::size_t i = 0; i < clients.size(); ++i) {
      const int n = round * 10 + static_cast<int>(i);
      write_all(clients[i], post(n) + (round % 3 == 0 ? post(n + 5) : ""));
    }
    for (std::size_t i = 0; i < clients.size(); ++i) {
      const int n = round * 10 + static_cast<int>(i);
      for (int k : round % 3 == 0 ? std::vector<int>{n, n + 5} : std::vector<int>{n}) {
        bhttp::response<bhttp::string_body> res;
        bhttp::read(clients[i], buffers[i], res);
        EXPECT_EQ(res.result_int(), 200u) << round << " " << i;
        EXPECT_EQ(res.body(), "{\"n\":" + std::to_string(k) + "}") << round << " " << i;
      }
    }
    spread = spread || loops.seated(0) < clients.size();
  }
  EXPECT_TRUE(spread);  // the connections did move

  // An upgrade on a connection that has moved.
  write_all(clients[0], request("OPTIONS", "/api/x", port_));
  bhttp::response<bhttp::string_body> preflight;
  bhttp::read(clients[0], buffers[0], preflight);
  EXPECT_EQ(preflight.result_int(), 204u);
  write_all(clients[0], request("GET", "/v1", port_, upgrade_headers()));
  bhttp::response<bhttp::string_body> upgraded;
  bhttp::read(clients[0], buffers[0], upgraded);
  EXPECT_EQ(upgraded.result_int(), 101u);

  // Hang-ups after the moves give the slots back: new clients are served on every slot, each
  // kept open. The server sees the hang-ups on its loops after the closes return here, and
  // until then a connection that finds every slot taken is closed unanswered: a refused client
  // tries again.
  clients.clear();
  std::vector<tcp::socket> again;
  const auto served = [&] {
    auto s = connect_to(io, port_);
    boost::system::error_code ec;
    asio::write(s, asio::buffer(post(7)), ec);
    boost::beast::flat_buffer buf;
    bhttp::response<bhttp::string_body> res;
    if (!ec) bhttp::read(s, buf, res, ec);
    if (ec) return false;
    EXPECT_EQ(res.body(), "{\"n\":7}");
    again.push_back(std::move(s));
    return true;
  };
  for (std::size_t i = 0; i < options.max_connections; ++i) EXPECT_TRUE(eventually(served)) << i;
}

TEST_F(RelayServer, StreamsEventsChunkByChunk) {
  std::promise<void> first_seen;
  auto first_seen_future = first_seen.get_future().share();
  FakeUpstream upstream([&](tcp::socket& s, const FakeUpstream::Seen&) {
    write_all(s, sse_head() + chunk("data: one\n\n"));
    // The second event is only sent once the client holds the first one.
    first_seen_future.wait();
    write_all(s, chunk("data: two\n\n") + "0\r\n\r\n");
  });
  start_with(upstream);

  asio::io_context io;
  auto s = connect_to(io, port_);
  write_all(s, request("POST", "/api/v1/messages?beta=true", port_,
                       {"x-api-key: k", "Content-Type: application/json"}, R"({"stream":true})"));
  boost::beast::flat_buffer buf;
  bhttp::response_parser<bhttp::buffer_body> p;
  bhttp::read_header(s, buf, p);
  EXPECT_EQ(p.get().result_int(), 200u);
  EXPECT_TRUE(p.get().chunked());
  EXPECT_EQ(p.get()[bhttp::field::cache_control], "no-store");
  EXPECT_EQ(p.get()[bhttp::field::content_type], "text/event-stream");
  EXPECT_EQ(p.get().count(bhttp::field::connection), 0u);

  std::string received;
  char data[4096];
  bool released = false;
  while (!p.is_done()) {
    p.get().body().data = data;
    p.get().body().size = sizeof data;
    boost::system::error_code ec;
    bhttp::read_some(s, buf, p, ec);
    if (ec == bhttp::error::need_buffer) ec = {};
    ASSERT_FALSE(ec) << ec.message();
    received.append(data, sizeof data - p.get().body().size);
    if (!released && received == "data: one\n\n") {
      released = true;
      first_seen.set_value();
    }
  }
  EXPECT_TRUE(released);
  EXPECT_EQ(received, "data: one\n\ndata: two\n\n");
  ASSERT_EQ(upstream.seen().size(), 1u);
  EXPECT_EQ(upstream.seen()[0].target, "/api/v1/messages?beta=true");
  EXPECT_EQ(upstream.seen()[0].body, R"({"stream":true})");
}

// What the upstream sends in one burst reaches the client in one write, as one chunk however
// many chunks of the upstream it holds, and the end of the answer with its last chunk: a client
// that takes each arriving segment and each chunk as an event of its own (Node.js's HTTP
// client) wakes once a burst, not once a chunk. The upstream sends each burst once the client
// holds the one before.
TEST_F(RelayServer, WhatTheUpstreamSendsAtOnceLeavesInOneWrite) {
  const std::string one = "data: one\n\n", two = "data: two\n\n", three = "data: three\n\n";
  const std::string end = "0\r\n\r\n";
  const struct {
    const char* name;
    std::vector<std::string> bursts;   // what the upstream writes; the first after the head
    std::vector<std::string> relayed;  // what reaches the client for each burst
  } cases[] = {
      {"the whole answer at once",
       {chunk(one) + chunk(two) + chunk(three) + end},
       {chunk(one + two + three) + end}},
      {"the first event, then the rest",
       {chunk(one), chunk(two) + chunk(three) + end},
       {chunk(one), chunk(two + three) + end}},
      {"two events, then the end alone",
       {chunk(one) + chunk(two), chunk(three), end},
       {chunk(one + two), chunk(three), end}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex m;
    std::condition_variable cv;
    std::size_t held = 0;  // the bursts the client holds
    FakeUpstream upstream([&](tcp::socket& s, const FakeUpstream::Seen&) {
      for (std::size_t i = 0; i < c.bursts.size(); ++i) {
        write_all(s, (i == 0 ? sse_head() : "") + c.bursts[i]);
        std::unique_lock lock(m);
        if (!cv.wait_for(lock, 10s, [&] { return held > i; })) return;
      }
    });
    start_with(upstream);
    asio::io_context io;
    auto s = connect_to(io, port_);
    write_all(s, request("POST", "/api/v1/messages", port_, {"x-api-key: k"}, "{}"));
    std::string received;
    std::string expected;
    for (const auto& burst : c.relayed) {
      expected += burst;
      for (;;) {
        const auto body = received.find("\r\n\r\n");
        if (body != std::string::npos && received.size() - body - 4 >= expected.size()) break;
        char data[4096];
        boost::system::error_code ec;
        const auto n = s.read_some(asio::buffer(data), ec);
        ASSERT_FALSE(ec) << ec.message();
        received.append(data, n);
      }
      std::lock_guard lock(m);
      ++held;
      cv.notify_all();
    }
    EXPECT_EQ(received.substr(received.find("\r\n\r\n") + 4), expected);
    const auto segments = data_segments_in(s.native_handle());
    ASSERT_TRUE(segments.has_value());
    EXPECT_EQ(*segments, c.relayed.size());
  }
}

TEST_F(RelayServer, ForwardsExactlyTheListedHeadersInOrder) {
  FakeUpstream upstream([](tcp::socket& s, const FakeUpstream::Seen&) {
    write_all(s, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Type: application/json\r\n\r\n{}");
  });
  start_with(upstream, "/v2/");
  auto a = roundtrip(port_, request("POST", "/api/v1/chat/completions", port_,
                                   {"X-Client-Request-Id: rid", "User-Agent: tool/1",
                                    "OpenAI-Beta: ob", "Cookie: secret=1", "Anthropic-Beta: ab",
                                    "Anthropic-Version: 2023-06-01", "Accept: text/event-stream",
                                    "Content-Type: application/json", "X-Goog-Api-Key: g",
                                    "X-Api-Key: k", "Authorization: Bearer t",
                                    "X-Forwarded-For: 1.2.3.4", "Origin: https://a.example",
                                    "Proxy-Authorization: p"},
                                   "{}"));
  EXPECT_EQ(a.status, 200u);
  EXPECT_EQ(a.body, "{}");
  ASSERT_EQ(upstream.seen().size(), 1u);
  const auto seen = upstream.seen()[0];
  EXPECT_EQ(seen.target, "/v2/v1/chat/completions");
  std::vector<std::pair<std::string, std::string>> expected = {
      {"host", "127.0.0.1:" + std::to_string(upstream.port())},
      {"authorization", "Bearer t"},
      {"x-api-key", "k"},
      {"x-goog-api-key", "g"},
      {"content-type", "application/json"},
      {"accept", "text/event-stream"},
      {"anthropic-version", "2023-06-01"},
      {"anthropic-beta", "ab"},
      {"openai-beta", "ob"},
      {"user-agent", "tool/1"},
      {"x-client-request-id", "rid"},
      {"content-length", "2"},
  };
  EXPECT_EQ(seen.headers, expected);
}

TEST_F(RelayServer, ApiKeyRules) {
  FakeUpstream upstream([](tcp::socket& s, const FakeUpstream::Seen&) {
    write_all(s, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  });
  start_with(upstream);
  auto none = roundtrip(port_, request("POST", "/api/v1/messages", port_, {}, "{}"));
  EXPECT_EQ(none.status, 401u);
  EXPECT_EQ(none.body, R"({"error":{"message":"An independent API key is required","type":"invalid_request_error"},"type":"error"})");
  auto empty = roundtrip(port_, request("POST", "/api/v1/chat/completions", port_, {"x-api-key:"}, "{}"));
  EXPECT_EQ(empty.status, 401u);
  EXPECT_EQ(empty.body, R"({"error":{"code":"authentication_required","message":"An independent API key is required","param":null,"type":"invalid_request_error"}})");
  auto mixed = roundtrip(port_, request("POST", "/api/v1beta/models/a:b:generateContent?alt=sse",
                                       port_, {"Authorization:", "x-goog-api-key: g"}, "{}"));
  EXPECT_EQ(mixed.status, 200u);
  ASSERT_EQ(upstream.seen().size(), 1u);
  const auto seen = upstream.seen()[0];
  EXPECT_EQ(seen.target, "/api/v1beta/models/a:b:generateContent?alt=sse");
  EXPECT_EQ(seen.headers[1], (std::pair<std::string, std::string>{"authorization", ""}));
  EXPECT_EQ(seen.headers[2], (std::pair<std::string, std::string>{"x-goog-api-key", "g"}));
}

TEST_F(RelayServer, UpstreamAnswersAreCleaned) {
  FakeUpstream upstream([](tcp::socket& s, const FakeUpstream::Seen& seen) {
    if (seen.target.starts_with("/api/v1/models")) {
      write_all(s, "HTTP/1.1 302 Found\r\nLocation: https://elsewhere.example/\r\nContent-Length: 0\r\n\r\n");
      return;
    }
    write_all(s,
              "HTTP/1.1 429 Too Many Requests\r\nConnection: x-internal, keep-alive\r\n"
              "Keep-Alive: timeout=5\r\nX-Internal: secret\r\nSet-Cookie: a=b\r\n"
              "Location: /x\r\nCache-Control: max-age=60\r\nX-Request-Id: r1\r\n"
              "Content-Type: application/json\r\nContent-Length: 20\r\n\r\n"
              R"({"error":"slowdown"})");
  });
  start_with(upstream);
  auto a = roundtrip(port_, request("POST", "/api/v1/responses", port_,
                                   {"Authorization: Bearer t", "Origin: http://localhost:3000"},
                                   "{}"));
  EXPECT_EQ(a.status, 429u);
  EXPECT_EQ(a.body, R"({"error":"slowdown"})");
  for (const char* gone : {"x-internal", "keep-alive", "connection", "set-cookie", "location",
                           "content-length"}) {
    EXPECT_FALSE(a.has(gone)) << gone;
  }
  EXPECT_EQ(a.header("cache-control"), "no-store");
  EXPECT_EQ(a.header("x-request-id"), "r1");
  EXPECT_EQ(a.header("access-control-allow-origin"), "http://localhost:3000");

  auto redirect = roundtrip(port_, request("GET", "/api/v1/models", port_, {"x-api-key: k"}));
  EXPECT_EQ(redirect.status, 502u);
  EXPECT_EQ(redirect.body, R"({"error":{"code":"upstream_redirect","message":"Cloud API returned an unexpected redirect","param":null,"type":"invalid_request_error"}})");
}

// The relayed head keeps the upstream's own fields in their order and puts the relay's after
// them: the cache rule, the CORS headers (the upstream's own Vary stays when the request has no
// Origin), the transfer coding and the connection's fate.
TEST_F(RelayServer, TheAnswerHeadKeepsTheUpstreamOrderAndPutsItsOwnFieldsLast) {
  FakeUpstream upstream([](tcp::socket& s, const FakeUpstream::Seen&) {
    write_all(s,
              "HTTP/1.1 200 OK\r\nX-A: 1\r\nVary: Accept\r\nConnection: X-Drop\r\nx-drop: 1\r\n"
              "Access-Control-Allow-Methods: PUT\r\nSet-Cookie: a=1\r\nSet-Cookie: b=2\r\n"
              "X-B: 2\r\nContent-Length: 2\r\n\r\nok");
  });
  start_with(upstream);
  const std::vector<std::string> cors = {"access-control-allow-methods",
                                         "access-control-allow-headers",
                                         "access-control-expose-headers",
                                         "access-control-allow-private-network"};
  auto names = [&](std::vector<std::string> head, std::vector<std::string> tail) {
    head.insert(head.end(), cors.begin(), cors.end());
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  struct Case {
    const char* what;
    std::string version;
    std::vector<std::string> extra;
    std::vector<std::string> names;
    std::string vary;
  };
  const Case cases[] = {
      {"no origin", "1.1", {},
       names({"x-a", "vary", "x-b", "cache-control"}, {"transfer-encoding"}), "Accept"},
      {"origin", "1.1", {"Origin: http://localhost:3000"},
       names({"x-a", "x-b", "cache-control", "access-control-allow-origin", "vary"},
             {"transfer-encoding"}),
       "Origin"},
      {"client closes", "1.1", {"Connection: close"},
       names({"x-a", "vary", "x-b", "cache-control"}, {"transfer-encoding", "connection"}),
       "Accept"},
      {"HTTP/1.0", "1.0", {}, names({"x-a", "vary", "x-b", "cache-control"}, {}), "Accept"},
  };
  for (const auto& c : cases) {
    auto extra = c.extra;
    extra.push_back("x-api-key: k");
    auto raw = request("GET", "/api/v1/models", port_, extra);
    raw.replace(raw.find("HTTP/1.1"), 8, "HTTP/" + c.version);
    const auto a = roundtrip(port_, raw);
    EXPECT_EQ(a.status, 200u) << c.what;
    EXPECT_EQ(a.body, "ok") << c.what;
    EXPECT_EQ(a.header_names, c.names) << c.what;
    EXPECT_EQ(a.header("vary"), c.vary) << c.what;
    EXPECT_EQ(a.header("access-control-allow-methods"), "GET, POST, OPTIONS") << c.what;
    // The relay's own fields are spelled as the CORS table and the cache rule name them.
    for (const std::string own :
         {"cache-control", "access-control-allow-methods", "access-control-allow-headers",
          "access-control-expose-headers", "access-control-allow-private-network"}) {
      EXPECT_NE(std::find(a.spelled_names.begin(), a.spelled_names.end(), own),
                a.spelled_names.end())
          << c.what << " " << own;
    }
    if (c.version == "1.1" && !c.extra.empty() && c.extra[0] == "Connection: close") {
      EXPECT_EQ(a.header("connection"), "close") << c.what;
    }
  }
}

TEST_F(RelayServer, UpstreamFailuresAnswerInEachDialect) {
  // Refused connection.
  start();
  const std::pair<std::string, std::string> cases[] = {
      {"/api/v1/messages", R"({"error":{"message":"Cloud API is unavailable","type":"invalid_request_error"},"type":"error"})"},
      {"/api/v1/chat/completions", R"({"error":{"code":"upstream_unavailable","message":"Cloud API is unavailable","param":null,"type":"invalid_request_error"}})"},
      {"/api/v1beta/models/m:generateContent", R"({"error":{"code":502,"message":"Cloud API is unavailable","status":"Bad Gateway"}})"},
  };
  for (const auto& [path, body] : cases) {
    auto a = roundtrip(port_, request("POST", path, port_, {"x-api-key: k"}, "{}"));
    EXPECT_EQ(a.status, 502u) << path;
    EXPECT_EQ(a.body, body) << path;
  }
}

TEST_F(RelayServer, UpstreamSilenceTimesOut) {
  std::promise<void> done;
  auto done_future = done.get_future().share();
  FakeUpstream upstream([&](tcp::socket&, const FakeUpstream::Seen&) {
    done_future.wait();  // say nothing until the test ends
  });
  bridge::ServerOptions options;
  options.upstream_read_timeout = 300ms;
  start_with(upstream, "/api", options);
  auto a = roundtrip(port_, request("POST", "/api/v1/chat/completions", port_, {"x-api-key: k"}, "{}"));
  EXPECT_EQ(a.status, 502u);
  EXPECT_EQ(a.body, R"({"error":{"code":"upstream_unavailable","message":"Cloud API is unavailable","param":null,"type":"invalid_request_error"}})");
  done.set_value();
}

// One timer carries every time limit of a connection. After an answer that took longer than
// the head limit (the timer then runs towards the long read limit), a half-sent next head on
// the same connection is still closed after the head limit.
TEST_F(RelayServer, TheHeadLimitHoldsAfterASlowAnswer) {
  FakeUpstream upstream([](tcp::socket& s, const FakeUpstream::Seen&) {
    std::this_thread::sleep_for(500ms);
    write_all(s, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  });
  bridge::ServerOptions options;
  options.header_timeout = 200ms;
  start_with(upstream, "/api", options);
  asio::io_context io;
  auto s = connect_to(io, port_);
  write_all(s, request("GET", "/api/v1/models", port_, {"x-api-key: k"}));
  boost::beast::flat_buffer buf;
  bhttp::response<bhttp::string_body> res;
  bhttp::read(s, buf, res);
  EXPECT_EQ(res.result_int(), 200u);
  EXPECT_EQ(res.body(), "ok");
  write_all(s, "GET /api/v1/models HTTP/1.1\r\nHost: 127.0.0.1");
  ASSERT_TRUE(readable_within(s, 5000ms));  // not after the 300 s read limit
  EXPECT_TRUE(closed_without_bytes(s));
}

TEST_F(RelayServer, SilenceMidwayBreaksTheAnswerOff) {
  std::promise<void> done;
  auto done_future = done.get_future().share();
  FakeUpstream upstream([&](tcp::socket& s, const FakeUpstream::Seen&) {
    write_all(s, sse_head() + chunk("data: partial\n\n"));
    done_future.wait();  // then nothing more
  });
  bridge::ServerOptions options;
  options.upstream_read_timeout = 300ms;
  start_with(upstream, "/api", options);
  const auto read = post_messages();
  EXPECT_TRUE(read.ec);  // broken off after the read time-out, no error body appended
  EXPECT_EQ(read.status, 200u);
  EXPECT_EQ(read.body, "data: partial\n\n");
  done.set_value();
}

TEST_F(RelayServer, BrokenUpstreamBodyBreaksTheAnswerOff) {
  FakeUpstream upstream([](tcp::socket& s, const FakeUpstream::Seen&) {
    write_all(s, sse_head() + chunk("data: partial\n\n"));
    s.close();  // no last chunk
  });
  start_with(upstream);
  const auto read = post_messages();
  EXPECT_TRUE(read.ec);  // the stream ends before the last chunk
  EXPECT_EQ(read.status, 200u);
  EXPECT_EQ(read.body.find("error"), std::string::npos);
}

// An answer whose first chunk-size line is malformed has not begun for the client: it is
// answered 502 as a bad head is, in the route's dialect. Once the answer has begun, a malformed
// line breaks it off.
TEST_F(RelayServer, AMalformedChunkSizeBeforeTheAnswerBeganIsA502) {
  const std::string sizes[] = {"zz", "10000000000000000000", "-5", std::string("\0", 1)};
  std::atomic<std::size_t> next{0};
  std::atomic<bool> begun{false};
  FakeUpstream upstream([&](tcp::socket& s, const FakeUpstream::Seen&) {
    const auto i = next++;
    const std::string bad = sizes[i % std::size(sizes)] + "\r\ndata\r\n";
    write_all(s, sse_head() + (begun.load() ? chunk("data: partial\n\n") : "") + bad);
    s.close();
  });
  start_with(upstream);
  const std::pair<std::string, std::string> dialects[] = {
      {"/api/v1/messages", R"({"error":{"message":"Cloud API is unavailable","type":"invalid_request_error"},"type":"error"})"},
      {"/api/v1/chat/completions", R"({"error":{"code":"upstream_unavailable","message":"Cloud API is unavailable","param":null,"type":"invalid_request_error"}})"},
      {"/api/v1beta/models/m:streamGenerateContent", R"({"error":{"code":502,"message":"Cloud API is unavailable","status":"Bad Gateway"}})"},
  };
  for (std::size_t i = 0; i < std::size(sizes); ++i) {
    const auto& [path, body] = dialects[i % std::size(dialects)];
    auto a = roundtrip(port_, request("POST", path, port_, {"x-api-key: k", "Origin: http://localhost:3000"}, "{}"));
    EXPECT_EQ(a.status, 502u) << "size line " << i;
    EXPECT_EQ(a.body, body) << "size line " << i;
    EXPECT_EQ(a.header("content-type"), "application/json") << "size line " << i;
    EXPECT_EQ(a.header("access-control-allow-origin"), "http://localhost:3000") << "size line " << i;
  }

  begun = true;
  for (std::size_t i = 0; i < std::size(sizes); ++i) {
    const auto read = post_messages();
    EXPECT_TRUE(read.ec) << "size line " << i;  // broken off, no error body appended
    EXPECT_EQ(read.status, 200u) << "size line " << i;
    EXPECT_EQ(read.body, "data: partial\n\n") << "size line " << i;
  }
}

TEST_F(RelayServer, InputLimit) {
  FakeUpstream upstream([](tcp::socket& s, const FakeUpstream::Seen&) {
    write_all(s, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  });
  start_with(upstream);
  // One byte over the limit, announced: refused before anything is read.
  auto over = roundtrip(port_, "POST /api/v1beta/models/m:generateContent HTTP/1.1\r\nHost: 127.0.0.1:" +
                                  std::to_string(port_) +
                                  "\r\nx-goog-api-key: g\r\nContent-Length: 134217729\r\n\r\n");
  EXPECT_EQ(over.status, 413u);
  EXPECT_EQ(over.body, R"({"error":{"code":413,"message":"Request body is too large or incomplete","status":"Payload Too Large"}})");

  // A body that ends early.
  {
    asio::io_context io;
    auto s = connect_to(io, port_);
    write_all(s, "POST /api/v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                     "\r\nx-api-key: k\r\nContent-Length: 100\r\n\r\nshort");
    s.shutdown(tcp::socket::shutdown_send);
    boost::beast::flat_buffer buf;
    bhttp::response<bhttp::string_body> res;
    bhttp::read(s, buf, res);
    EXPECT_EQ(res.result_int(), 413u);
    EXPECT_NE(res.body().find("input_limit_exceeded"), std::string::npos);
  }
  EXPECT_TRUE(upstream.seen().empty());
}

// Interim answers before the final one are not relayed; the final one is, with its body.
TEST_F(RelayServer, InterimAnswersAreSkipped) {
  const std::string final_answer =
      "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
  const std::string cases[] = {
      "HTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload\r\n\r\n",
      "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n",
  };
  for (const auto& interim : cases) {
    FakeUpstream upstream([&](tcp::socket& s, const FakeUpstream::Seen&) {
      write_all(s, interim);
      std::this_thread::sleep_for(20ms);  // the final answer in a later packet
      write_all(s, final_answer);
    });
    start_with(upstream);
    auto a = roundtrip(port_, request("POST", "/api/v1/messages", port_, {"x-api-key: k"}, "{}"));
    EXPECT_EQ(a.status, 200u) << interim;
    EXPECT_EQ(a.body, "ok") << interim;
    EXPECT_FALSE(a.has("link")) << interim;
  }
}

// A refused request whose body was never read: the client still gets the whole answer, not a
// reset, however much it sends.
TEST_F(RelayServer, RefusalsWithAnUnreadBodyAreReadByTheClient) {
  FakeUpstream upstream([](tcp::socket& s, const FakeUpstream::Seen&) {
    write_all(s, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  });
  start_with(upstream);
  struct Case {
    std::string path;
    std::string key;
    std::size_t body;
    unsigned status;
    std::string code;
  };
  const Case cases[] = {
      {"/api/v1/chat/completions", "x-api-key: k", (129u << 20), 413, "input_limit_exceeded"},
      {"/api/v1/chat/completions", "x-other: k", (8u << 20), 401, "authentication_required"},
      {"/api/v1/nothing", "x-api-key: k", (8u << 20), 404, "not_found"},
  };
  const std::string piece(1u << 20, 'x');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + std::to_string(c.status));
    asio::io_context io;
    auto s = connect_to(io, port_);
    boost::system::error_code ec;
    asio::write(s, asio::buffer("POST " + c.path + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                                std::to_string(port_) + "\r\n" + c.key +
                                "\r\nContent-Length: " + std::to_string(c.body) + "\r\n\r\n"),
                ec);
    for (std::size_t sent = 0; sent < c.body && !ec; sent += piece.size()) {
      asio::write(s, asio::buffer(piece), ec);
    }
    EXPECT_FALSE(ec) << ec.message();
    boost::beast::flat_buffer buf;
    bhttp::response<bhttp::string_body> res;
    bhttp::read(s, buf, res, ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(res.result_int(), c.status);
    EXPECT_NE(res.body().find(c.code), std::string::npos) << res.body();
  }
  EXPECT_TRUE(upstream.seen().empty());
}

// The upstream name lookup counts against the connect limit: one that never answers ends in
// the 502 answer. A lookup that answers is used for the connection.
TEST_F(RelayServer, TheNameLookupIsInsideTheConnectLimit) {
  auto pending = std::make_shared<std::vector<std::function<void(common::Result<std::vector<std::string>>)>>>();
  auto m = std::make_shared<std::mutex>();
  bridge::ServerOptions options;
  options.upstream_url = "http://api.upstream.invalid/api";
  options.upstream_connect_timeout = 300ms;
  options.upstream_lookup = [pending, m](const std::string& host, auto done) {
    EXPECT_EQ(host, "api.upstream.invalid");
    std::lock_guard lock(*m);
    pending->push_back(std::move(done));  // never called
  };
  start(options);
  auto a = roundtrip(port_, request("POST", "/api/v1/messages", port_, {"x-api-key: k"}, "{}"));
  EXPECT_EQ(a.status, 502u);
  EXPECT_EQ(a.body, R"({"error":{"message":"Cloud API is unavailable","type":"invalid_request_error"},"type":"error"})");
  {
    std::lock_guard lock(*m);
    EXPECT_EQ(pending->size(), 1u);
    for (auto& done : *pending) done(std::vector<std::string>{"127.0.0.1"});  // too late: dropped
  }

  FakeUpstream upstream([](tcp::socket& s, const FakeUpstream::Seen&) {
    write_all(s, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
  });
  server_.reset();
  bridge::ServerOptions found;
  found.upstream_url = "http://api.upstream.invalid:" + std::to_string(upstream.port()) + "/api";
  found.upstream_lookup = [](const std::string&, auto done) {
    done(std::vector<std::string>{"127.0.0.1"});
  };
  start(found);
  auto ok = roundtrip(port_, request("POST", "/api/v1/messages", port_, {"x-api-key: k"}, "{}"));
  EXPECT_EQ(ok.status, 200u);
  EXPECT_EQ(ok.body, "ok");
}

// Upstream connections are kept between answers and reused; one whose answer said it closes
// is not kept.
TEST_F(RelayServer, UpstreamConnectionsAreReused) {
  std::atomic<int> connections{0};
  asio::io_context uio;
  tcp::acceptor acceptor(uio, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::atomic<bool> stop{false};
  std::vector<std::thread> served;
  // Serves each connection on a thread of its own (an answer may reach the client before its
  // connection is back in the pool, so the next request can open another): up to three
  // requests per connection, the third answer saying that the connection closes.
  std::thread server([&] {
    while (!stop) {
      auto s = std::make_shared<tcp::socket>(uio);
      boost::system::error_code ec;
      acceptor.accept(*s, ec);
      if (ec || stop) return;
      ++connections;
      served.emplace_back([s] {
        boost::system::error_code ec;
        boost::beast::flat_buffer buf;
        for (int i = 0; i < 3; ++i) {
          bhttp::request<bhttp::string_body> req;
          bhttp::read(*s, buf, req, ec);
          if (ec) break;
          write_all(*s, i < 2 ? "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"
                              : "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
        }
      });
    }
  });
  bridge::ServerOptions options;
  options.upstream_url = "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/api";
  start(options);
  for (int i = 0; i < 7; ++i) {
    auto a = roundtrip(port_, request("GET", "/api/v1/models", port_, {"x-api-key: k"}));
    EXPECT_EQ(a.status, 200u) << i;
    EXPECT_EQ(a.body, "ok") << i;
  }
  // Without reuse every request opens a connection; with it, each serves up to three.
  EXPECT_GE(connections.load(), 3);
  EXPECT_LT(connections.load(), 7);
  stop = true;
  server_.reset();
  tcp::socket wake(uio);
  boost::system::error_code ec;
  wake.connect(acceptor.local_endpoint(), ec);
  server.join();
  for (auto& t : served) t.join();
}

// An upstream API that serves its connections one after another on a thread of its own: the
// n-th connection with the n-th script (later ones with the last). A script reads requests
// with read(), which records their bodies, and answers or closes as it likes; the socket
// closes when the script returns. note() and wait_notes() let a script tell the test that it
// got somewhere.
class ScriptedUpstream {
 public:
  using Script = std::function<void(tcp::socket&, ScriptedUpstream&)>;

  explicit ScriptedUpstream(std::vector<Script> scripts)
      : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        scripts_(std::move(scripts)) {
    thread_ = std::thread([this] { run(); });
  }
  ~ScriptedUpstream() {
    stop_ = true;
    boost::system::error_code ec;
    tcp::socket wake(io_);
    wake.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + path;
  }

  // Reads one whole request from `s` and records its body; false when none came.
  bool read(tcp::socket& s, boost::beast::flat_buffer& buf) {
    bhttp::request<bhttp::string_body> req;
    boost::system::error_code ec;
    bhttp::read(s, buf, req, ec);
    if (ec) return false;
    std::lock_guard lock(m_);
    bodies_.push_back(req.body());
    return true;
  }
  std::vector<std::string> bodies() {
    std::lock_guard lock(m_);
    return bodies_;
  }
  int connections() const { return connections_.load(); }

  void note() {
    std::lock_guard lock(m_);
    ++notes_;
    cv_.notify_all();
  }
  // True once note() was called `n` times (false after 10 s).
  bool wait_notes(int n) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, 10s, [&] { return notes_ >= n; });
  }

 private:
  void run() {
    for (std::size_t n = 0;; ++n) {
      tcp::socket s(io_);
      boost::system::error_code ec;
      acceptor_.accept(s, ec);
      if (ec || stop_) return;
      ++connections_;
      scripts_[std::min(n, scripts_.size() - 1)](s, *this);
    }
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::vector<Script> scripts_;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> bodies_;
  int notes_ = 0;
  std::thread thread_;
};

const std::string kOk = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

// Two requests one after the other on one client connection, so that the upstream connection
// of the first is back in the pool when the second is relayed; `between` runs in between.
std::pair<Answer, Answer> two_requests(std::uint16_t port, const std::function<void()>& between) {
  asio::io_context io;
  auto s = connect_to(io, port);
  boost::beast::flat_buffer buf;
  const auto ask = [&](const std::string& body) {
    write_all(s, request("POST", "/api/v1/chat/completions", port, {"x-api-key: k"}, body));
    bhttp::response<bhttp::string_body> res;
    boost::system::error_code ec;
    bhttp::read(s, buf, res, ec);
    return to_answer(res);
  };
  auto first = ask("first");
  between();
  auto second = ask("second");
  return {first, second};
}

// The upstream reads the second request on the pooled connection whole and closes it without
// a word: it may be running that request now, so the request is not sent again, and the client
// gets the relay's 502.
TEST_F(RelayServer, ARequestThatReachedTheUpstreamIsNeverSentAgain) {
  ScriptedUpstream upstream({
      [](tcp::socket& s, ScriptedUpstream& up) {
        boost::beast::flat_buffer buf;
        if (!up.read(s, buf)) return;
        write_all(s, kOk);  // the connection stays open and goes back to the pool
        up.read(s, buf);    // then the next request, whole, and no answer
      },
      [](tcp::socket& s, ScriptedUpstream& up) {  // a second sending would be answered here
        boost::beast::flat_buffer buf;
        if (up.read(s, buf)) write_all(s, kOk);
      },
  });
  bridge::ServerOptions options;
  options.upstream_url = upstream.url("/api");
  start(options);
  const auto [first, second] = two_requests(port_, [] {});
  EXPECT_EQ(first.status, 200u);
  EXPECT_EQ(first.body, "ok");
  EXPECT_EQ(second.status, 502u);
  EXPECT_EQ(second.body, R"({"error":{"code":"upstream_unavailable","message":"Cloud API is unavailable","param":null,"type":"invalid_request_error"}})");
  EXPECT_EQ(upstream.bodies(), (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(upstream.connections(), 1);
}

// The upstream closed the pooled connection before the next request was written: the closed
// connection is seen when it is taken and a new one carries the request, once.
TEST_F(RelayServer, APooledConnectionClosedWhileIdleIsReplaced) {
  ScriptedUpstream upstream({
      [](tcp::socket& s, ScriptedUpstream& up) {
        boost::beast::flat_buffer buf;
        if (!up.read(s, buf)) return;
        write_all(s, kOk);
        s.close();
        up.note();
      },
      [](tcp::socket& s, ScriptedUpstream& up) {
        boost::beast::flat_buffer buf;
        if (up.read(s, buf)) write_all(s, kOk);
      },
  });
  bridge::ServerOptions options;
  options.upstream_url = upstream.url("/api");
  start(options);
  const auto [first, second] = two_requests(port_, [&] { ASSERT_TRUE(upstream.wait_notes(1)); });
  EXPECT_EQ(first.status, 200u);
  EXPECT_EQ(second.status, 200u);
  EXPECT_EQ(second.body, "ok");
  EXPECT_EQ(upstream.bodies(), (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(upstream.connections(), 2);
}

TEST_F(RelayServer, ChunkedBodiesCountAgainstTheLimit) {
  FakeUpstream upstream([](tcp::socket& s, const FakeUpstream::Seen&) {
    write_all(s, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  });
  bridge::ServerOptions options;
  options.body_limit = 10;
  start_with(upstream, "/api", options);
  const std::string head = "POST /api/v1/responses HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                           "\r\nx-api-key: k\r\nTransfer-Encoding: chunked\r\n\r\n";
  auto ok = roundtrip(port_, head + chunk("0123456789") + "0\r\n\r\n");
  EXPECT_EQ(ok.status, 200u);
  auto over = roundtrip(port_, head + chunk("0123456789") + chunk("x") + "0\r\n\r\n");
  EXPECT_EQ(over.status, 413u);
  ASSERT_EQ(upstream.seen().size(), 1u);
  EXPECT_EQ(upstream.seen()[0].body, "0123456789");
}

// A body whose pieces come after the head, some time apart (or only after "100 Continue"), is
// waited for piece by piece and relayed whole; the connection then serves the next request.
TEST_F(RelayServer, ABodyThatComesInPiecesIsRelayedWhole) {
  FakeUpstream upstream([](tcp::socket& s, const FakeUpstream::Seen&) {
    write_all(s, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  });
  start_with(upstream);
  const std::string start = "POST /api/v1/responses HTTP/1.1\r\nHost: 127.0.0.1:" +
                            std::to_string(port_) + "\r\nx-api-key: k\r\n";
  struct Case {
    const char* what;
    std::string head;
    std::vector<std::string> pieces;
    bool expect_continue;
  };
  const Case cases[] = {
      {"length", start + "Content-Length: 10\r\n\r\n", {"01234", "56789"}, false},
      {"chunked", start + "Transfer-Encoding: chunked\r\n\r\n",
       {chunk("0123"), chunk("456789"), "0\r\n\r\n"}, false},
      {"100-continue", start + "Expect: 100-continue\r\nContent-Length: 10\r\n\r\n",
       {"0123456789"}, true},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    auto s = connect_to(io, port_);
    boost::beast::flat_buffer buf;
    // The first request's pieces come 30 ms apart, the second's at once.
    for (const auto pause : {30ms, 0ms}) {
      write_all(s, c.head);
      if (c.expect_continue) {
        bhttp::response_parser<bhttp::empty_body> cont;
        bhttp::read_header(s, buf, cont);
        EXPECT_EQ(cont.get().result_int(), 100u) << c.what;
      }
      for (const auto& piece : c.pieces) {
        std::this_thread::sleep_for(pause);
        write_all(s, piece);
      }
      bhttp::response<bhttp::string_body> res;
      bhttp::read(s, buf, res);
      EXPECT_EQ(res.result_int(), 200u) << c.what;
      EXPECT_EQ(res.body(), "ok") << c.what;
    }
  }
  ASSERT_EQ(upstream.seen().size(), 6u);
  for (const auto& seen : upstream.seen()) EXPECT_EQ(seen.body, "0123456789");
}

// ---- state ----------------------------------------------------------------------------

bridge::ServerOptions test_options(std::string upstream = "http://127.0.0.1:9/api") {
  bridge::ServerOptions options;
  options.upstream_url = std::move(upstream);
  return options;
}

TEST(State, StartTwiceBindsOnce) {
  bridge::BridgeState state(test_options());
  ASSERT_TRUE(bridge::start(state, 0));
  const auto port = state.bound_port();
  EXPECT_NE(port, 0);
  EXPECT_TRUE(bridge::start(state, 0));
  EXPECT_EQ(state.bound_port(), port);
  auto info = bridge::bridge_info(state);
  EXPECT_EQ(common::json::write(info),
            R"({"apiUrl":"http://127.0.0.1:17860/api","error":"","running":true,"url":"ws://127.0.0.1:17860/v1"})");
}

TEST(State, PortInUseThenRetry) {
  asio::io_context io;
  auto holder = std::make_unique<tcp::acceptor>(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto port = holder->local_endpoint().port();
  bridge::BridgeState state(test_options());
  auto failed = bridge::start(state, port);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("本地项目服务启动失败："));
  EXPECT_NE(failed.error().find("(os error 98)"), std::string::npos);
  auto info = bridge::bridge_info(state).as_object();
  EXPECT_EQ(info["running"], false);
  EXPECT_EQ(info["error"].as_string(), failed.error());
  holder.reset();
  EXPECT_TRUE(bridge::retry(state));
  info = bridge::bridge_info(state).as_object();
  EXPECT_EQ(info["running"], true);
  EXPECT_EQ(info["error"], "");
  EXPECT_EQ(state.bound_port(), port);
}

TEST(State, BadUpstreamStopsTheServiceAfterBinding) {
  for (const char* url : {"ftp://example.com/api", "https://example.com/api?x", "https://u@example.com"}) {
    bridge::BridgeState state(test_options(url));
    ASSERT_TRUE(bridge::start(state, 0));
    for (int i = 0; i < 500 && state.running(); ++i) std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(state.running()) << url;
    EXPECT_EQ(state.last_error(), "API 云端地址配置错误") << url;
  }
}

TEST(State, DeepLinkStartsTheServiceAndShowsTheWindow) {
  ::setenv("QVX_API_UPSTREAM_URL", "http://127.0.0.1:9/api", 1);
  bridge::BridgeState state;
  int shown = 0;
  EXPECT_FALSE(bridge::handle_deep_link(state, "quorvane://bridge/start", [&] { ++shown; }));
  EXPECT_FALSE(state.running());
  EXPECT_EQ(shown, 0);
  // The default port may be taken on this machine; showing the window must not depend on it.
  EXPECT_TRUE(bridge::handle_deep_link(state, "QUORVANE://bridge/open", [&] { ++shown; }));
  EXPECT_EQ(shown, 1);
  EXPECT_TRUE(state.running() || state.last_error().starts_with("本地项目服务启动失败："));
}

}  // namespace
