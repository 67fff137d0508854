/*
 * Provides the pieces a bridge benchmark is put together from: an HTTP upstream on loopback, an
 * nginx process relaying to it, and clients that time the answers from this process or from a
 * Node.js child. The upstream gives each connection a blocking thread and picks its behaviour from
 * the "mode" value of the request target, while the load client spreads many connections over a
 * few epoll threads. Teardown order matters: upstream threads wait on open connections, so clients
 * and nginx have to close before the upstream is destroyed. Results gather in one mutex-guarded
 * table, printed as ratios to reference variants.
 */
#include "support.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <latch>

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

extern char** environ;

namespace bench {

namespace bhttp = boost::beast::http;

// Binding port 0 lets the kernel pick an unused port. The acceptor closes on return, which is what
// lets another process bind the number afterwards.
std::uint16_t free_port() {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

// ---- keep-alive client ----

struct Client::Impl {
  std::string host;
  // Declared before the socket, which is built from it and must be destroyed first.
  asio::io_context io;
  tcp::socket socket{io};
  // Holds bytes read past the end of one answer, so it has to live as long as the connection and
  // not just one call.
  boost::beast::flat_buffer buffer;
};

Client::Client(std::uint16_t port) : impl_(new Impl) {
  impl_->host = "127.0.0.1:" + std::to_string(port);
  impl_->socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  // Small requests leave at once; otherwise Nagle's algorithm could hold them back and distort the
  // timings.
  impl_->socket.set_option(tcp::no_delay(true));
}

Client::~Client() { delete impl_; }

// Returns the nanoseconds from just before the request is written to the first body bytes, or -1
// when the body is empty. The rest of the body is still read to its end, because the next request
// on this connection would otherwise find the remains of this answer.
std::int64_t Client::first_chunk(const std::string& target) {
  bhttp::request<bhttp::string_body> req{bhttp::verb::post, target, 11};
  req.set(bhttp::field::host, impl_->host);
  req.set("x-api-key", "k");
  req.set(bhttp::field::content_type, "application/json");
  req.body() = "{}";
  req.prepare_payload();
  const auto start = now_ns();
  bhttp::write(impl_->socket, req);
  bhttp::response_parser<bhttp::buffer_body> parser;
  bhttp::read_header(impl_->socket, impl_->buffer, parser);
  if (parser.get().result_int() != 200) {
    throw std::runtime_error("status " + std::to_string(parser.get().result_int()));
  }
  char data[4096];
  std::int64_t first = -1;
  while (!parser.is_done()) {
    // A buffer_body parser writes into memory lent to it, so pointer and size are set again before
    // each read; afterwards size holds the bytes left free. need_buffer only says that the lent
    // memory is full, so it does not count as a failure.
    parser.get().body().data = data;
    parser.get().body().size = sizeof data;
    boost::system::error_code ec;
    bhttp::read_some(impl_->socket, impl_->buffer, parser, ec);
    if (ec && ec != bhttp::error::need_buffer) throw boost::system::system_error(ec);
    // A read that took in only chunk framing leaves size at 4096 and is not counted. The 13 bytes
    // of "data: first\n\n" leave 4083 and stop the clock.
    if (first < 0 && parser.get().body().size < sizeof data) first = now_ns() - start;
  }
  return first;
}

// Returns the size of the answer's body and throws on any status but 200. A method other than
// "GET" is sent as a POST; for a GET the body argument is ignored.
std::size_t Client::call(const std::string& method, const std::string& target,
                         const std::string& body) {
  bhttp::request<bhttp::string_body> req{method == "GET" ? bhttp::verb::get : bhttp::verb::post,
                                        target, 11};
  req.set(bhttp::field::host, impl_->host);
  req.set("x-api-key", "k");
  req.set(bhttp::field::content_type, "application/json");
  if (method != "GET") {
    req.body() = body;
    // Sets Content-Length from the body, so it has to follow the assignment above.
    req.prepare_payload();
  }
  bhttp::write(impl_->socket, req);
  bhttp::response<bhttp::string_body> res;
  bhttp::read(impl_->socket, impl_->buffer, res);
  if (res.result_int() != 200) throw std::runtime_error("status " + std::to_string(res.result_int()));
  return res.body().size();
}

// ---- upstream ----------------------------------------------------------------------------

Upstream::Upstream() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
  // The acceptor was bound to port 0, so the real port is known only now. The thread starts last,
  // once the port is stored.
  port_ = acceptor_.local_endpoint().port();
  thread_ = std::thread([this] { accept_loop(); });
}

// The order counts: stop_ is set before the connect that wakes the blocked accept, so the loop
// sees it and returns, and the accept thread is joined before workers_ is walked, since that
// thread appends to it. A worker waiting on a kept connection returns only when its peer closes,
// so joining blocks until the clients are gone.
Upstream::~Upstream() {
  stop_ = true;
  finish();
  boost::system::error_code ec;
  tcp::socket s(io_);
  s.connect(acceptor_.local_endpoint(), ec);
  thread_.join();
  for (auto& w : workers_) w.join();
}

// Asks for one more event on the latency streams. Each stream compares this shared count with its
// own, so one that has sent none when the count is 3 sends three in a row.
void Upstream::next() {
  std::lock_guard lock(m_);
  ++requested_;
  cv_.notify_all();
}

// Ends the latency streams, but only after each has sent the events still owed to it.
void Upstream::finish() {
  std::lock_guard lock(m_);
  finished_ = true;
  cv_.notify_all();
}

void Upstream::accept_loop() {
  while (!stop_) {
    tcp::socket s(io_);
    boost::system::error_code ec;
    acceptor_.accept(s, ec);
    // The second test catches the destructor's own connection, which exists only to end the wait
    // in accept.
    if (ec || stop_) return;
    workers_.emplace_back([this, s = std::move(s)]() mutable { serve(std::move(s)); });
  }
}

namespace {

// Frames data as one HTTP chunk, with its size in hexadecimal: 13 bytes become "d\r\n", the data
// and "\r\n". Empty data would give "0\r\n\r\n", which ends the whole body.
std::string chunk(std::string_view data) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  std::string out(size);
  out += data;
  out += "\r\n";
  return out;
}

std::string query_value(const std::string& target, const std::string& key) {
  const auto at = target.find(key + "=");
  if (at == std::string::npos) return {};
  const auto start = at + key.size() + 1;
  // For the last parameter find returns npos; the subtraction then gives a very large count, which
  // substr cuts at the end of the string.
  return target.substr(start, target.find('&', start) - start);
}

}  // namespace

// Serves one connection on its own thread. Requests answered inside the loop keep the connection;
// any other leaves it for a stream that ends with the connection closed.
void Upstream::serve(tcp::socket s) {
  boost::system::error_code ec;
  s.set_option(tcp::no_delay(true), ec);
  boost::beast::flat_buffer buf;
  bhttp::request<bhttp::string_body> req;
  bhttp::read(s, buf, req, ec);
  if (ec) return;
  // Short answers: one small JSON body per request, the connection kept for the next one.
  // First chunk: a streamed answer whose head and first event leave at once and whose second
  // event and end follow 1 ms later, the connection kept too.
  for (;;) {
    const auto mode = query_value(std::string(req.target()), "mode");
    if (mode == "first") {
      asio::write(s,
                  asio::buffer("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
                               "Transfer-Encoding: chunked\r\n\r\n" +
                               chunk("data: first\n\n")),
                  ec);
      if (ec) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      asio::write(s, asio::buffer(chunk("data: last\n\n") + "0\r\n\r\n"), ec);
      if (ec) return;
      // Reading adds to the message it is given, so it is emptied first. The buffer is kept, as it
      // may already hold the start of the next request.
      req = {};
      bhttp::read(s, buf, req, ec);
      if (ec) return;
      continue;
    }
    if (mode == "stream4") {
      // A short streamed answer: four events of 160 bytes, each written as it would be made,
      // the head with the first and the end with the last.
      const std::string event = "data: " + std::string(152, 'y') + "\n\n";
      std::string piece = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
                          "Transfer-Encoding: chunked\r\n\r\n";
      // An event is 6 + 152 + 2 = 160 bytes, or 166 once framed with "a0\r\n" and "\r\n". Clearing
      // the piece after each write leaves the head in the first write alone, and the fourth
      // carries the end of the body too.
      for (int i = 0; i < 4 && !ec; ++i) {
        piece += chunk(event);
        if (i == 3) piece += "0\r\n\r\n";
        asio::write(s, asio::buffer(piece), ec);
        piece.clear();
      }
      if (ec) return;
      req = {};
      bhttp::read(s, buf, req, ec);
      if (ec) return;
      continue;
    }
    // Leaves the keep-alive loop for the "latency" mode and for bulk streams sized by "bytes".
    if (mode != "short" && req.target() != "/api/v1/models") break;
    const std::string body = req.target() == "/api/v1/models"
                                 ? R"({"data":[{"id":"m1","object":"model"}],"object":"list"})"
                                 : R"({"choices":[{"message":{"content":"ok"}}],"id":"c1"})";
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                               std::to_string(body.size()) + "\r\n\r\n" + body;
    asio::write(s, asio::buffer(answer), ec);
    if (ec) return;
    req = {};
    bhttp::read(s, buf, req, ec);
    if (ec) return;
  }
  const std::string target(req.target());
  const std::string head =
      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n"
      "Connection: close\r\n\r\n";
  asio::write(s, asio::buffer(head), ec);
  if (query_value(target, "mode") == "latency") {
    long sent = 0;
    for (;;) {
      {
        // The lock covers only the wait. A slow write must not hold up next() or the other
        // streams.
        std::unique_lock lock(m_);
        cv_.wait(lock, [&] { return requested_ > sent || finished_; });
        // Reached with nothing owed only after finish(), so events requested before it are still
        // sent.
        if (requested_ <= sent) break;
      }
      ++sent;
      // The event carries the clock reading taken just before its write, so a reader of the same
      // clock can subtract it to get the delay on the way.
      const std::string event = "data: " + std::to_string(now_ns()) + "\n\n";
      asio::write(s, asio::buffer(chunk(event)), ec);
      if (ec) return;
    }
  } else {
    // Outside the latency mode the target must carry a numeric "bytes". Whole pieces of 64 KiB are
    // sent, so the total is rounded up: 100000 becomes two pieces, 131072 bytes.
    const long long total = std::stoll(query_value(target, "bytes"));
    const std::string piece = chunk(std::string(64 * 1024, 'x'));
    for (long long done = 0; done < total && !ec; done += 64 * 1024) {
      asio::write(s, asio::buffer(piece), ec);
    }
  }
  asio::write(s, asio::buffer(std::string("0\r\n\r\n")), ec);
  // Only the sending side is closed, then input is drained until the peer closes. Closing with
  // unread input could reset the connection and cost the peer the tail of the stream.
  s.shutdown(tcp::socket::shutdown_send, ec);
  char drain[256];
  while (!ec) s.read_some(asio::buffer(drain), ec);
}

// ---- nginx -------------------------------------------------------------------------------

Nginx::Nginx(std::uint16_t upstream_port, int workers) {
  // mkdtemp replaces the X's in place, so this has to be a writable array. On failure dir_ stays
  // empty, and the destructor then removes nothing.
  char tmpl[] = "/tmp/qvx-bench-nginx-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return;
  dir_ = tmpl;
  port_ = free_port();
  std::ofstream conf(dir_ + "/nginx.conf");
  // Started as root, nginx would switch its workers to an unprivileged user, who could not enter
  // this directory: mkdtemp makes it for its owner alone.
  if (geteuid() == 0) conf << "user root root;\n";
  // A worker count of 0 or less means one per core. Kept upstream connections need both HTTP/1.1
  // and the emptied Connection header below, and with buffering off each event is passed on as it
  // comes instead of being collected first.
  conf << "worker_processes " << (workers > 0 ? std::to_string(workers) : "auto") << ";\n"
       << "pid " << dir_ << "/nginx.pid;\n"
       << "error_log " << dir_ << "/error.log warn;\n"
       << "events { worker_connections 4096; }\n"
       << "http {\n"
       << "  access_log off;\n"
       << "  client_body_temp_path " << dir_ << "/body;\n"
       << "  proxy_temp_path " << dir_ << "/proxy;\n"
       << "  fastcgi_temp_path " << dir_ << "/fastcgi;\n"
       << "  uwsgi_temp_path " << dir_ << "/uwsgi;\n"
       << "  scgi_temp_path " << dir_ << "/scgi;\n"
       << "  upstream api {\n"
       << "    server 127.0.0.1:" << upstream_port << ";\n"
       << "    keepalive 64;\n"
       << "    keepalive_requests 1000000;\n"
       << "  }\n"
       << "  keepalive_requests 1000000;\n"
       << "  server {\n"
       << "    listen 127.0.0.1:" << port_ << ";\n"
       << "    location /api/ {\n"
       << "      proxy_pass http://api/api/;\n"
       << "      proxy_http_version 1.1;\n"
       << "      proxy_set_header Connection \"\";\n"
       << "      proxy_buffering off;\n"
       << "      proxy_request_buffering off;\n"
       << "      tcp_nodelay on;\n"
       // The fields the relay must put on every answer under /api/ (its CORS table and
       // "no-store"), so that both write heads of the same size: 270 bytes more a head cost a
       // Node.js client about 5% of its time per short request.
       << "      add_header cache-control no-store always;\n"
       << "      add_header access-control-allow-methods \"GET, POST, OPTIONS\" always;\n"
       << "      add_header access-control-allow-headers \"Authorization, Content-Type, x-api-key, "
          "x-goog-api-key, anthropic-version, anthropic-beta, openai-beta, x-client-request-id\" "
          "always;\n"
       << "      add_header access-control-expose-headers \"x-request-id, content-type\" always;\n"
       << "      add_header access-control-allow-private-network true always;\n"
       << "    }\n"
       << "  }\n"
       << "}\n";
  // Flushes the configuration to disk before nginx is started to read it.
  conf.close();
  const std::string conf_path = dir_ + "/nginx.conf";
  // "daemon off" keeps the spawned process as the master, so its pid is the one to signal and wait
  // for.
  std::vector<std::string> args = {"/usr/sbin/nginx", "-p", dir_, "-c", conf_path,
                                   "-g", "daemon off;"};
  std::vector<char*> argv;
  // The pointers lead into args, which must therefore stay unchanged until the spawn has returned.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return;
  pid_ = pid;
  // Wait until it listens.
  for (int i = 0; i < 200; ++i) {
    asio::io_context io;
    tcp::socket s(io);
    boost::system::error_code ec;
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
    if (!ec) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::fprintf(stderr, "nginx did not start; see %s/error.log\n", dir_.c_str());
}

Nginx::~Nginx() {
  if (pid_ > 0) {
    // SIGQUIT lets nginx finish the requests under way and waitpid blocks until it has, so a
    // stream still open delays this destructor. The directory goes only after the process that
    // writes to it.
    kill(pid_, SIGQUIT);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

// ---- client ------------------------------------------------------------------------------

struct Stream::Impl {
  asio::io_context io;
  tcp::socket socket{io};
  boost::beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::buffer_body> parser;
  bool head_read = false;
  // Its size is also the most that one read_some() can return.
  char data[64 * 1024];
};

// Sends the request and reads only the head, leaving the body to read_some(). Body bytes that
// arrived with the head wait in the buffer.
Stream::Stream(std::uint16_t port, const std::string& target) : impl_(new Impl) {
  impl_->socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  impl_->socket.set_option(tcp::no_delay(true));
  const std::string request = "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                              std::to_string(port) +
                              "\r\nx-api-key: bench\r\nContent-Type: application/json\r\n"
                              "Content-Length: 2\r\n\r\n{}";
  asio::write(impl_->socket, asio::buffer(request));
  // The parser's default body limit would end a long stream with an error.
  impl_->parser.body_limit(boost::none);
  bhttp::read_header(impl_->socket, impl_->buffer, impl_->parser);
}

Stream::~Stream() { delete impl_; }

// Returns the next body bytes as soon as some arrive. An empty string means the end of the body or
// a failed read, never a read that merely brought no data.
std::string Stream::read_some() {
  auto& p = impl_->parser;
  while (!p.is_done()) {
    p.get().body().data = impl_->data;
    p.get().body().size = sizeof impl_->data;
    boost::system::error_code ec;
    bhttp::read_some(impl_->socket, impl_->buffer, p, ec);
    if (ec == bhttp::error::need_buffer) ec = {};
    const std::size_t n = sizeof impl_->data - p.get().body().size;
    // Bytes are handed out before the error is looked at, so data that came with a failure is not
    // lost. With neither, the read took in only framing and the loop reads on.
    if (n > 0) return std::string(impl_->data, n);
    if (ec) break;
  }
  return {};
}

// ---- load client -------------------------------------------------------------------------

namespace {

// The casts matter: tolower is undefined for negative values, which a plain char can hold.
bool iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// The length of the complete answer at the start of `in`: 0 while it is incomplete, -1 when
// it is not a 200 answer with a Content-Length or a chunked body.
long answer_length(std::string_view in) {
  const auto end = in.find("\r\n\r\n");
  if (end == std::string_view::npos) return 0;
  // Tested only once the head is complete, so a half-received error answer still counts as
  // incomplete.
  if (!in.starts_with("HTTP/1.1 200 ")) return -1;
  std::optional<std::size_t> length;
  bool chunked = false;
  // Starts after the status line. The last field's line break stands at end, so the step past it
  // gives end + 2 and stops the loop; a head without fields starts there and is not walked at all.
  for (std::size_t line = in.find("\r\n") + 2; line < end + 2;) {
    const auto stop = in.find("\r\n", line);
    const auto field = in.substr(line, stop - line);
    const auto colon = field.find(':');
    if (colon != std::string_view::npos) {
      const auto name = field.substr(0, colon);
      auto value = field.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      // stoul throws when the value is not a number; the load client catches that and reports a
      // bad answer.
      if (iequal(name, "content-length")) length = std::stoul(std::string(value));
      if (iequal(name, "transfer-encoding") && iequal(value, "chunked")) chunked = true;
    }
    line = stop + 2;
  }
  std::size_t at = end + 4;
  // A chunked body decides the length even if a Content-Length was given too.
  if (!chunked) {
    if (!length) return -1;
    return in.size() >= at + *length ? static_cast<long>(at + *length) : 0;
  }
  for (;;) {
    const auto size_end = in.find("\r\n", at);
    if (size_end == std::string_view::npos) return 0;
    const auto size = std::stoul(std::string(in.substr(at, size_end - at)), nullptr, 16);
    // Steps over the size line, the data and its line break: a chunk of "d\r\n" and 13 bytes moves
    // 1 + 2 + 13 + 2 = 18 ahead.
    at = size_end + 2 + size + 2;  // no trailers: the last chunk is "0\r\n\r\n"
    // Has to come before the next find, as the position may lie beyond the bytes received so far.
    if (in.size() < at) return 0;
    if (size == 0) return static_cast<long>(at);
  }
}

// One connection with at most one request in flight: the bytes of its answer so far, and the time
// in nanoseconds when the request was sent.
struct LoadConnection {
  int fd = -1;
  std::string in;
  std::int64_t sent_at = 0;
};

}  // namespace

// Measures a closed loop: each connection sends its next request only when the answer to the last
// is complete, so the rate follows from the server's speed. Answers completed after the deadline
// are not counted. Failures are returned in the result's error, and threads must be at least 1.
LoadResult load(std::uint16_t port, const std::string& request, int threads, int connections,
                std::chrono::milliseconds duration) {
  std::mutex m;
  std::vector<double> latencies;
  long total = 0;
  std::string error;
  std::atomic<std::int64_t> deadline{0};
  // Counts the workers and the caller, so the clock starts only when all connections have been set
  // up. The second latch then holds the workers until the deadline is stored.
  std::latch connected(threads + 1);
  std::latch go(1);
  auto fail = [&](const std::string& text) {
    std::lock_guard lock(m);
    // Only the first failure is kept, as later ones are often its consequences.
    if (error.empty()) error = text;
  };
  auto worker = [&](int count) {
    std::vector<LoadConnection> conns(static_cast<std::size_t>(count));
    const int set = ::epoll_create1(EPOLL_CLOEXEC);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < count; ++i) {
      auto& c = conns[static_cast<std::size_t>(i)];
      c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const int one = 1;
      ::setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      // A failure is only recorded here. The worker must still reach the latch below, or the
      // caller would wait for it forever. The socket turns non-blocking only after this, so
      // connect can finish in one call.
      if (::connect(c.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        fail(std::string("connect: ") + std::strerror(errno));
      }
      ::fcntl(c.fd, F_SETFL, ::fcntl(c.fd, F_GETFL) | O_NONBLOCK);
      epoll_event event{};
      event.events = EPOLLIN;
      // The event carries the index of the connection, which is how the loop below finds it again.
      event.data.u32 = static_cast<std::uint32_t>(i);
      ::epoll_ctl(set, EPOLL_CTL_ADD, c.fd, &event);
    }
    connected.count_down();
    go.wait();
    std::vector<double> mine;
    long done = 0;
    bool ok = true;
    const auto send_request = [&](LoadConnection& c) {
      c.sent_at = now_ns();
      // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would end
      // the process. A partial send counts as a failure too, so the request has to fit into the
      // socket's send buffer.
      const auto n = ::send(c.fd, request.data(), request.size(), MSG_NOSIGNAL);
      if (n != static_cast<ssize_t>(request.size())) {
        fail("send failed");
        ok = false;
      }
    };
    for (auto& c : conns) send_request(c);
    const std::int64_t end = deadline.load();
    int active = count;
    epoll_event events[64];
    char data[64 * 1024];
    while (ok && active > 0) {
      // The 20 ms timeout lets the check for missing answers run even when nothing arrives.
      const int n = ::epoll_wait(set, events, 64, 20);
      for (int e = 0; e < n && ok; ++e) {
        auto& c = conns[events[e].data.u32];
        for (;;) {
          const auto got = ::recv(c.fd, data, sizeof data, 0);
          if (got > 0) {
            c.in.append(data, static_cast<std::size_t>(got));
            continue;
          }
          if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
          fail(got == 0 ? "connection closed by the server" : std::strerror(errno));
          ok = false;
          break;
        }
        if (!ok) break;
        long length = -1;
        try {
          length = answer_length(c.in);
        } catch (const std::exception&) {  // a malformed length
        }
        if (length < 0) {
          fail("bad answer: " + c.in.substr(0, 80));
          ok = false;
          break;
        }
        // The answer is still incomplete; its bytes stay in the connection until more arrive.
        if (length == 0) continue;
        const auto now = now_ns();
        // With one request in flight, bytes beyond its answer can belong to nothing that was
        // asked.
        if (static_cast<std::size_t>(length) != c.in.size()) {
          fail("more than one answer");
          ok = false;
          break;
        }
        c.in.clear();
        // Past the deadline a connection retires once its last answer is in, without counting it.
        // The loop ends when the last one has retired, so in a good round no request is cut off.
        if (now > end) {
          ::epoll_ctl(set, EPOLL_CTL_DEL, c.fd, nullptr);
          --active;
          continue;
        }
        mine.push_back(static_cast<double>(now - c.sent_at) / 1e3);
        ++done;
        send_request(c);
      }
      // Allows 5 s after the deadline for outstanding answers.
      if (now_ns() > end + 5'000'000'000) {
        fail("answers did not come");
        ok = false;
      }
    }
    for (auto& c : conns) ::close(c.fd);
    ::close(set);
    // Samples are merged once per thread, so the timed loop never takes the lock.
    std::lock_guard lock(m);
    latencies.insert(latencies.end(), mine.begin(), mine.end());
    total += done;
  };
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    // The remainder goes to the first threads: 10 connections on 4 threads make 3, 3, 2 and 2.
    workers.emplace_back(worker, connections / threads + (t < connections % threads ? 1 : 0));
  }
  connected.arrive_and_wait();
  const auto start = now_ns();
  // Must be stored before the latch opens, because each worker reads it just once after that.
  deadline = start + std::chrono::duration_cast<std::chrono::nanoseconds>(duration).count();
  go.count_down();
  for (auto& w : workers) w.join();
  LoadResult result;
  result.error = error;
  result.requests = total;
  result.requests_per_s = static_cast<double>(total) / (static_cast<double>(duration.count()) / 1e3);
  if (!latencies.empty()) {
    std::sort(latencies.begin(), latencies.end());
    // The percentiles are picked from the sorted samples without interpolation: of 200, those at
    // index 100 and 198.
    result.p50_us = latencies[latencies.size() / 2];
    result.p99_us = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
  }
  return result;
}

// ---- Node.js load client -----------------------------------------------------------------

NodeLoad::NodeLoad(int threads, int connections) {
  // Named from the child's side: in becomes its standard input, out its standard output. O_CLOEXEC
  // keeps the original descriptors out of the child; the copies made by dup2 do not carry that
  // flag and stay open.
  int in[2];
  int out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    throw std::runtime_error("pipe");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::vector<std::string> args = {"node", std::string(QVX_SOURCE_DIR) + "/bench/bridge/node_load.mjs",
                                   "--threads", std::to_string(threads), "--connections",
                                   std::to_string(connections)};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, "node", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  // The parent keeps only its own ends. With the child's write end closed here, a read returns 0
  // once the child has exited, instead of blocking.
  to_ = in[1];
  from_ = out[0];
  if (rc != 0) throw std::runtime_error("node did not start");
  pid_ = pid;
}

NodeLoad::~NodeLoad() {
  if (to_ >= 0) {
    static const char quit[] = "quit\n";
    (void)!::write(to_, quit, sizeof quit - 1);
    ::close(to_);
  }
  if (from_ >= 0) ::close(from_);
  if (pid_ > 0) {
    int status = 0;
    // Gives the child up to 250 times 20 ms, about 5 s, to end by itself after "quit" and the
    // closed pipe.
    for (int i = 0; i < 250 && waitpid(pid_, &status, WNOHANG) == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // If the loop has already reaped the child, this returns -1 and not 0, so the kill reaches
    // only a child that is still running.
    if (waitpid(pid_, &status, WNOHANG) == 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
  }
}

namespace {

// The number after "\"key\":" in a line of JSON, or 0.
double json_number(const std::string& line, const std::string& key) {
  // The quotes are part of the search, so "requests" does not match "requests_per_s". The 3 added
  // below skips both quotes and the colon.
  const auto at = line.find("\"" + key + "\":");
  if (at == std::string::npos) return 0;
  return std::strtod(line.c_str() + at + key.size() + 3, nullptr);
}

}  // namespace

// Runs one round in the child: a command line goes out and one line of JSON comes back. Failures
// are returned in the result's error, not thrown.
LoadResult NodeLoad::round(std::uint16_t port, const std::string& kind,
                           std::chrono::milliseconds duration) {
  LoadResult result;
  const std::string command =
      "round " + std::to_string(port) + " " + kind + " " + std::to_string(duration.count()) + "\n";
  if (::write(to_, command.data(), command.size()) != static_cast<ssize_t>(command.size())) {
    result.error = "the Node.js client is gone";
    return result;
  }
  // The answer comes after the round's time; a client that stalls for a minute has failed.
  const auto give_up = now_ns() + duration.count() * 1'000'000 + 60'000'000'000;
  std::size_t end;
  // One read may bring part of a line or more than one, so bytes past the newline stay in pending_
  // for the next round.
  while ((end = pending_.find('\n')) == std::string::npos) {
    pollfd p{from_, POLLIN, 0};
    // Recomputed on each pass, so a line arriving in small parts cannot stretch the time limit.
    const auto left_ms = (give_up - now_ns()) / 1'000'000;
    if (left_ms <= 0 || ::poll(&p, 1, static_cast<int>(left_ms)) <= 0) {
      result.error = "the Node.js client did not answer";
      return result;
    }
    char data[4096];
    const auto n = ::read(from_, data, sizeof data);
    if (n <= 0) {
      result.error = "the Node.js client ended";
      return result;
    }
    pending_.append(data, static_cast<std::size_t>(n));
  }
  const std::string line = pending_.substr(0, end);
  pending_.erase(0, end + 1);
  // The child has to send this field even on success, with an empty text; a line without it is
  // malformed.
  const auto error_at = line.find("\"error\":\"");
  if (error_at == std::string::npos) {
    result.error = "a malformed answer: " + line;
    return result;
  }
  // The text runs from after the 9 characters of the key to the last quote in the line, so no
  // other string may follow it. For "error":"" the length is 0 and the error stays empty.
  result.error = line.substr(error_at + 9, line.rfind('"') - error_at - 9);
  result.requests = static_cast<long>(json_number(line, "requests"));
  result.requests_per_s = json_number(line, "requests_per_s");
  result.p50_us = json_number(line, "p50_us");
  result.p99_us = json_number(line, "p99_us");
  return result;
}

// ---- report ------------------------------------------------------------------------------

namespace {
struct Entry {
  double value;
  std::string unit;
  bool lower_is_better;
};
// Guards the table below; each access goes through a Report method that takes it.
std::mutex report_mutex;
// Built on first use. The ordered maps make print() list groups and variants sorted by name.
std::map<std::string, std::map<std::string, Entry>>& table() {
  static std::map<std::string, std::map<std::string, Entry>> t;
  return t;
}
}  // namespace

// A second value for the same group and variant replaces the first, so a repeated benchmark
// reports its last run.
void Report::put(const std::string& group, const std::string& variant, double value,
                 const std::string& unit, bool lower_is_better) {
  std::lock_guard lock(report_mutex);
  table()[group][variant] = Entry{value, unit, lower_is_better};
}

std::optional<double> Report::get(const std::string& group, const std::string& variant) {
  std::lock_guard lock(report_mutex);
  // Uses find, since operator[] would add an empty group that print() would then walk.
  const auto g = table().find(group);
  if (g == table().end()) return std::nullopt;
  const auto v = g->second.find(variant);
  if (v == g->second.end()) return std::nullopt;
  return v->second.value;
}

void Report::print() {
  std::lock_guard lock(report_mutex);
  // Ratios read as "cost relative to the reference": >1 means slower. The references: nginx
  // for the relay, the Beast echo server and Node's ws for the WebSocket, the tree-built
  // answer for the memory of a large answer, one message sent alone for a storm of them.
  std::printf("\n%-34s %-10s %14s  %s\n", "measure", "variant", "value", "ratio to each reference");
  for (const auto& [group, variants] : table()) {
    // The pointers lead into the table, which cannot change while the lock is held. Ratios appear
    // in the order of the names listed here.
    std::vector<std::pair<std::string, const Entry*>> references;
    for (const char* name : {"nginx", "echo", "echo-1t", "node", "tree", "alone"}) {
      if (auto it = variants.find(name); it != variants.end()) references.emplace_back(name, &it->second);
    }
    for (const auto& [variant, e] : variants) {
      std::printf("%-34s %-10s %12.2f %-6s", group.c_str(), variant.c_str(), e.value, e.unit.c_str());
      for (const auto& [name, reference] : references) {
        // A variant is not compared with itself, and a zero or negative value on either side would
        // give no usable ratio.
        if (name == variant || reference->value <= 0 || e.value <= 0) continue;
        // The division is turned round for rates, so that above 1 means worse in both cases: 900
        // MiB against 300 prints 3.00x, and 50000 requests per second against 100000 prints 2.00x.
        const double ratio =
            e.lower_is_better ? e.value / reference->value : reference->value / e.value;
        std::printf("  %6.2fx %s", ratio, name.c_str());
      }
      std::printf("\n");
    }
  }
}

}  // namespace bench
