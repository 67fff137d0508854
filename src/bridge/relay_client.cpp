// Forwarding of relay requests to the hosted service's API and streaming of its answers.
#include <algorithm>
#include <array>
#include <cctype>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/host_name.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "bridge/detail/beast_types.hpp"
#include "common/fd.hpp"

namespace bridge::detail {
namespace {

using asio::redirect_error;
using asio::use_awaitable;

bool iequals(std::string_view a, std::string_view b) { return beast::iequals(a, b); }

bool has_api_key(const bhttp::request<bhttp::string_body>& req) {
  for (auto name : http::kApiKeyHeaders) {
    auto it = req.find(name);
    if (it != req.end() && !it->value().empty()) return true;
  }
  return false;
}

// Writes a complete answer; returns whether the connection may go on.
asio::awaitable<bool> write_answer(beast::tcp_stream& client,
                                   bhttp::response<bhttp::string_body> res, bool keep) {
  res.keep_alive(keep);
  res.prepare_payload();
  beast::error_code ec;
  co_await bhttp::async_write(client, res, redirect_error(use_awaitable, ec));
  co_return keep && !ec;
}

// The body is not read to its end after these answers, so the connection cannot go on unless
// the parser already holds the whole request.
asio::awaitable<bool> refuse(beast::tcp_stream& client, RequestParser& parser,
                             const http::Target& target, const std::optional<std::string>& origin,
                             unsigned status, std::string_view code, std::string_view message) {
  auto res = protocol_error(target.path, status, code, message, parser.get().version());
  apply_cors(res.base(), origin);
  const bool keep = parser.is_done() && parser.get().keep_alive();
  co_return co_await write_answer(client, std::move(res), keep);
}

// Notices a client that leaves while its request is being relayed. It waits for the client
// socket to turn readable: bytes there (a pipelined next request) are moved into the
// connection's read buffer, up to a limit, so that the end of the stream behind them is seen
// too; the end of the stream or a reset closes the upstream socket, which fails the pending
// upstream operation at once. Used on the connection's strand only.
//
// The wait is a one-byte read that only peeks: unlike a wait operation, which makes the
// reactor re-register the socket (an epoll_ctl call per request), a read queues without a
// system call when the socket was drained by the last read; and a peek leaves the bytes in the
// socket, so none is lost when the watch is stopped while its completion is still queued.
//
// Once the read buffer holds the limit, the bytes still in the socket keep it readable: a wait
// for readability would complete at once, over and over. The end of the stream or a reset
// behind them is then waited for on an epoll set of the watch's own that holds only the client
// socket and reports only its hang-ups (EPOLLRDHUP, EPOLLHUP, EPOLLERR); the set's descriptor
// turns readable when that happens. It is made only for such a client.
class ClientWatch : public std::enable_shared_from_this<ClientWatch> {
 public:
  ClientWatch(tcp::socket& client, beast::flat_buffer& buffer, tcp::socket& upstream)
      : client_(&client), buffer_(&buffer), upstream_(&upstream) {}

  void start() { arm(); }
  void stop() {
    if (std::exchange(stopped_, true)) return;
    boost::system::error_code ignored;
    client_->cancel(ignored);
    if (hangups_) hangups_->cancel(ignored);
  }
  bool gone() const { return gone_; }

 private:
  static constexpr std::size_t kPipelineLimit = 64 * 1024;

  void arm() {
    client_->async_receive(asio::buffer(&peeked_, 1), tcp::socket::message_peek,
                           [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                             if (self->stopped_ || ec == asio::error::operation_aborted) return;
                             if (ec) {
                               self->leave();  // the end of the stream or a reset
                               return;
                             }
                             self->check();
                           });
  }

  void check() {
    for (;;) {
      if (buffer_->size() >= kPipelineLimit) {
        watch_hangups();
        return;
      }
      auto space = buffer_->prepare(kPipelineLimit - buffer_->size());
      const ssize_t n = ::recv(client_->native_handle(), space.data(), space.size(), MSG_DONTWAIT);
      if (n > 0) {
        buffer_->commit(static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        arm();
        return;
      }
      leave();
      return;
    }
  }

  void watch_hangups() {
    if (!hangups_) {
      common::Fd set(::epoll_create1(EPOLL_CLOEXEC));
      epoll_event event{};
      event.events = EPOLLRDHUP;  // EPOLLHUP and EPOLLERR are always reported
      if (!set || ::epoll_ctl(set.get(), EPOLL_CTL_ADD, client_->native_handle(), &event) != 0) {
        return;  // left to the upstream's own time limits
      }
      boost::system::error_code ec;
      hangups_.emplace(client_->get_executor());
      hangups_->assign(set.get(), ec);
      if (ec) {
        hangups_.reset();
        return;
      }
      set.release();
    }
    hangups_->async_wait(asio::posix::stream_descriptor::wait_read,
                         [self = shared_from_this()](boost::system::error_code ec) {
                           if (self->stopped_ || ec) return;
                           self->leave();  // the client hung up
                         });
  }

  void leave() {
    gone_ = true;
    boost::system::error_code ignored;
    upstream_->close(ignored);
  }

  tcp::socket* client_;
  beast::flat_buffer* buffer_;
  tcp::socket* upstream_;
  std::optional<asio::posix::stream_descriptor> hangups_;
  bool stopped_ = false;
  bool gone_ = false;
  char peeked_ = 0;
};

// Notices a client that leaves while one request is relayed: through the loop's hang-up set
// when the connection is in it (no system call), else with a ClientWatch of its own.
class RequestWatch {
 public:
  RequestWatch(Hangups::Entry* entry, tcp::socket& client, beast::flat_buffer& buffer,
               tcp::socket& upstream)
      : entry_(entry), upstream_(&upstream) {
    if (entry_ == nullptr) peek_ = std::make_shared<ClientWatch>(client, buffer, upstream);
  }
  void start() {
    if (peek_) {
      peek_->start();
    } else if (entry_->hung_up) {
      boost::system::error_code ignored;
      upstream_->close(ignored);
    } else {
      entry_->upstream = upstream_;
    }
  }
  void stop() {
    if (peek_) {
      peek_->stop();
    } else {
      entry_->upstream = nullptr;
    }
  }
  bool gone() const { return peek_ ? peek_->gone() : entry_->hung_up; }

 private:
  Hangups::Entry* entry_;
  tcp::socket* upstream_;
  std::shared_ptr<ClientWatch> peek_;
};

// The upstream's addresses: the cached ones while they are fresh, else a lookup that is
// given up at `deadline` (the lookup itself may go on; its late result is dropped).
asio::awaitable<std::optional<std::vector<tcp::endpoint>>> lookup(
    const ApiRelay& relay, std::chrono::steady_clock::time_point deadline) {
  using Clock = std::chrono::steady_clock;
  {
    std::lock_guard lock(relay.lookup_mutex);
    if (relay.resolved && relay.resolved->until > Clock::now()) co_return relay.resolved->endpoints;
  }
  auto ex = co_await asio::this_coro::executor;
  struct State {
    explicit State(const asio::any_io_executor& e) : timer(e) {}
    std::mutex m;
    std::optional<common::Result<std::vector<std::string>>> result;
    asio::steady_timer timer;
  };
  auto state = std::make_shared<State>(ex);
  state->timer.expires_at(deadline);
  auto done = [state, ex](common::Result<std::vector<std::string>> addresses) {
    {
      std::lock_guard lock(state->m);
      if (state->result) return;
      state->result = std::move(addresses);
    }
    asio::post(ex, [state] { state->timer.cancel(); });
  };
  const auto& host = relay.base.connect_host;
  if (relay.lookup) {
    relay.lookup(host, done);
  } else {
    auto resolver = std::make_shared<tcp::resolver>(ex);
    resolver->async_resolve(
        host, std::to_string(relay.base.port),
        [resolver, done](const boost::system::error_code& ec, tcp::resolver::results_type found) {
          if (ec) {
            done(common::fail(common::err(ec)));
            return;
          }
          std::vector<std::string> addresses;
          for (const auto& entry : found) addresses.push_back(entry.endpoint().address().to_string());
          done(std::move(addresses));
        });
  }
  co_await state->timer.async_wait(asio::as_tuple(use_awaitable));
  std::vector<tcp::endpoint> endpoints;
  {
    std::lock_guard lock(state->m);
    if (!state->result) {
      state->result = common::fail(std::string("lookup timed out"));  // a late answer is dropped
      co_return std::nullopt;
    }
    if (!*state->result) co_return std::nullopt;
    for (const auto& text : **state->result) {
      boost::system::error_code ec;
      const auto address = asio::ip::make_address(text, ec);
      if (!ec) endpoints.emplace_back(address, relay.base.port);
    }
  }
  if (endpoints.empty()) co_return std::nullopt;
  std::lock_guard lock(relay.lookup_mutex);
  relay.resolved = ApiRelay::Resolved{endpoints, Clock::now() + ApiRelay::kLookupTtl};
  co_return endpoints;
}

struct UpstreamHead {
  explicit UpstreamHead(beast::flat_buffer& b) : buffer(b) {}
  std::optional<bhttp::response_parser<bhttp::buffer_body>> parser{std::in_place};
  beast::flat_buffer& buffer;
};

// Writes all of `buffers` to a socket in non-blocking mode: first without waiting, so that a
// socket with room takes the data with no completion round trip through the scheduler (and
// no hand-off to another io thread); what is left is written asynchronously. With `written`,
// adds the number of bytes the socket took to it (also when the write fails partway).
template <class Buffers>
asio::awaitable<boost::system::error_code> write_all(tcp::socket& socket, const Buffers& buffers,
                                                     std::size_t* written = nullptr) {
  beast::buffers_suffix<Buffers> rest(buffers);
  boost::system::error_code ec;
  std::size_t taken = 0;
  while (beast::buffer_bytes(rest) > 0) {
    const auto n = socket.write_some(rest, ec);
    if (ec) break;
    rest.consume(n);
    taken += n;
  }
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
    ec = {};
    taken += co_await asio::async_write(socket, rest, redirect_error(use_awaitable, ec));
  }
  if (written != nullptr) *written += taken;
  co_return ec;
}

// Reads the next piece of the upstream answer into `head`; on a plain socket (non-blocking)
// bytes that are already there are taken without waiting. With `wait` false it never waits:
// would_block says that nothing more has come yet (a TLS stream always says so).
template <class Stream>
asio::awaitable<boost::system::error_code> read_piece(Stream& upstream, UpstreamHead& head,
                                                      bool wait = true) {
  boost::system::error_code ec;
  if constexpr (std::is_same_v<Stream, tcp::socket>) {
    bhttp::read_some(upstream, head.buffer, *head.parser, ec);
    if (ec != asio::error::would_block && ec != asio::error::try_again) co_return ec;
    ec = {};
  }
  if (!wait) co_return asio::error::would_block;
  co_await bhttp::async_read_some(upstream, head.buffer, *head.parser,
                                  redirect_error(use_awaitable, ec));
  co_return ec;
}

void append_field(std::string& out, std::string_view name, std::string_view value) {
  out += name;
  out += ": ";
  out += value;
  out += "\r\n";
}

template <std::size_t N>
bool named_in(std::string_view name, const std::string_view (&names)[N]) {
  return std::any_of(std::begin(names), std::end(names),
                     [name](std::string_view n) { return iequals(name, n); });
}

// Whether `name` is one of the names that the value of a "connection" field lists: the
// comma-separated tokens, trimmed of blanks. A value with anything but visible ASCII, blanks
// and tabs lists nothing.
bool listed_by_connection(std::string_view name, std::string_view value) {
  const bool ascii = std::all_of(value.begin(), value.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return (b >= 32 && b <= 126) || b == '\t';
  });
  if (!ascii) return false;
  std::size_t start = 0;
  while (start <= value.size()) {
    auto comma = value.find(',', start);
    if (comma == std::string_view::npos) comma = value.size();
    auto part = value.substr(start, comma - start);
    const auto first = part.find_first_not_of(" \t");
    const auto last = part.find_last_not_of(" \t");
    part = first == std::string_view::npos ? std::string_view()
                                            : part.substr(first, last - first + 1);
    const bool token = !part.empty() && std::all_of(part.begin(), part.end(), [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) ||
             std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    });
    if (token && iequals(part, name)) return true;
    start = comma + 1;
  }
  return false;
}

// Writes into `out` the head of the answer relayed for the upstream answer `up`, straight from
// the upstream's fields: in their order without the fields that the first "connection" field
// names, the hop-by-hop and the stripped ones, and those set here; then "Cache-Control:
// no-store", the CORS headers, the transfer coding and the connection's fate.
void write_answer_head(std::string& out, const bhttp::response_header<>& up, unsigned version,
                       bool chunked, bool keep, const std::optional<std::string>& origin) {
  const unsigned status = up.result_int();
  out.clear();
  out += "HTTP/";
  out += static_cast<char>('0' + version / 10);
  out += '.';
  out += static_cast<char>('0' + version % 10);
  out += ' ';
  out += std::to_string(status);
  out += ' ';
  out += bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  out += "\r\n";
  const auto connection = up.find(bhttp::field::connection);
  const bool has_connection = connection != up.end();
  const std::string_view listed =
      has_connection ? std::string_view(connection->value()) : std::string_view();
  const auto cache_control = bhttp::to_string(bhttp::field::cache_control);
  for (const auto& field : up) {
    const auto name = field.name_string();
    if (named_in(name, http::kHopHeaders) || named_in(name, http::kStrippedHeaders) ||
        iequals(name, cache_control) || (has_connection && listed_by_connection(name, listed))) {
      continue;
    }
    bool set_here = false;
    cors_headers(origin, [&](std::string_view cors, std::string_view) {
      set_here = set_here || iequals(name, cors);
    });
    if (!set_here) append_field(out, name, field.value());
  }
  append_field(out, cache_control, "no-store");
  cors_headers(origin, [&out](std::string_view name, std::string_view value) {
    append_field(out, name, value);
  });
  if (chunked) append_field(out, bhttp::to_string(bhttp::field::transfer_encoding), "chunked");
  const auto connection_name = bhttp::to_string(bhttp::field::connection);
  if (version >= 11 && !keep) append_field(out, connection_name, "close");
  if (version < 11 && keep) append_field(out, connection_name, "keep-alive");
  out += "\r\n";
}

// Writes into `out` the head of the request sent upstream for `req`: the Host of the upstream,
// only the forwarded headers (the first of each name, in their order) and the body's length.
void write_request_head(std::string& out, const bhttp::request<bhttp::string_body>& req,
                        const std::string& target, const std::string& host) {
  out.clear();
  out += req.method_string();
  out += ' ';
  out += target;
  out += " HTTP/1.1\r\n";
  append_field(out, bhttp::to_string(bhttp::field::host), host);
  for (auto name : http::kForwardedHeaders) {
    auto it = req.find(name);
    if (it != req.end()) append_field(out, name, it->value());
  }
  if (req.method() != bhttp::verb::get || !req.body().empty()) {
    append_field(out, bhttp::to_string(bhttp::field::content_length),
                 std::to_string(req.body().size()));
  }
  out += "\r\n";
}

// The body pieces that leave in one write to the client: where each lies in the piece
// buffer, and the texts that frame them as chunks. The upstream's chunks keep their
// boundaries; only the writes are fewer.
class Pieces {
 public:
  // At most this many pieces a write: with two buffers for each, the answer's head and the
  // end, one write stays within the 64 buffers that one system call takes.
  static constexpr std::size_t kMost = 16;

  void clear() {
    count_ = 0;
    used_ = 0;
  }
  bool empty() const { return count_ == 0; }
  std::size_t used() const { return used_; }
  bool has_room() const { return count_ < kMost && used_ < RelayScratch::kPiece; }
  // Records the `n` bytes that the parser has just put at `used()` (nothing when 0).
  void add(std::size_t n) {
    if (n == 0) return;
    at_[count_++] = {used_, n};
    used_ += n;
  }
  // The buffers of the pieces: as chunks when `chunked` (the last chunk after them when
  // `end`), else as they are.
  std::span<const asio::const_buffer> buffers(const char* piece, bool chunked, bool end) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < count_; ++i) {
      const auto [offset, size] = at_[i];
      if (chunked) {
        // The end of the chunk before, then the size of this one.
        char* text = sizes_[i].data();
        std::size_t length = 0;
        if (i > 0) {
          text[length++] = '\r';
          text[length++] = '\n';
        }
        length += hex(size, text + length);
        text[length++] = '\r';
        text[length++] = '\n';
        out_[n++] = asio::const_buffer(text, length);
      }
      out_[n++] = asio::const_buffer(piece + offset, size);
    }
    if (chunked) {
      static constexpr std::string_view kClose = "\r\n";
      static constexpr std::string_view kCloseAndEnd = "\r\n0\r\n\r\n";
      const auto tail = end ? kCloseAndEnd : kClose;
      out_[n++] = asio::const_buffer(tail.data(), tail.size());
    }
    return {out_.data(), n};
  }

 private:
  // Writes `value` in lower-case hexadecimal digits to `out`; returns their number.
  static std::size_t hex(std::size_t value, char* out) {
    static constexpr char kDigits[] = "0123456789abcdef";
    char digits[16];
    std::size_t n = 0;
    do {
      digits[n++] = kDigits[value & 15];
      value >>= 4;
    } while (value != 0);
    for (std::size_t i = 0; i < n; ++i) out[i] = digits[n - 1 - i];
    return n;
  }

  std::array<std::pair<std::size_t, std::size_t>, kMost> at_{};
  std::array<std::array<char, 24>, kMost> sizes_{};
  std::array<asio::const_buffer, 2 * kMost + 1> out_{};
  std::size_t count_ = 0;
  std::size_t used_ = 0;
};

// Streams the upstream answer whose head `head.parser` holds to the client. Each write takes
// everything of the body that has come by then: one read of the upstream (waiting for it
// only once the head has left), then every further piece its bytes hold, chunk after chunk,
// without reading again; nothing is held back for more. The answer's head leaves together
// with the first piece of its body when that piece is already there, and the end of the answer
// with its last piece (a short answer is one write, so the client wakes once for it; a client
// that takes each arriving segment as an event of its own, as Node.js's HTTP client does, gets
// one for each burst of the upstream, not one per chunk). Returns whether the client
// connection may go on.
template <class Stream>
asio::awaitable<bool> stream_answer(Stream& upstream, Watchdog& watchdog, UpstreamHead& head,
                                    char* piece, std::string& head_out,
                                    beast::tcp_stream& client, unsigned version, bool client_keep,
                                    const std::optional<std::string>& origin) {
  const unsigned status = head.parser->get().result_int();
  const bool bodiless = status == 204 || status == 304 || (status >= 100 && status < 200);
  const bool chunked = version >= 11 && !bodiless;
  bool keep = client_keep && version >= 11;
  write_answer_head(head_out, head.parser->get().base(), version, chunked, keep, origin);

  auto& socket = client.socket();
  beast::error_code ec;
  if (!socket.non_blocking()) socket.non_blocking(true, ec);
  if (ec) co_return false;
  bool head_sent = false;
  // Writes `buffers`, after the answer's head if that has not left yet.
  auto send = [&](const auto& buffers) -> asio::awaitable<boost::system::error_code> {
    if (std::exchange(head_sent, true)) co_return co_await write_all(socket, buffers);
    co_return co_await write_all(socket, beast::buffers_cat(asio::buffer(head_out), buffers));
  };
  if (bodiless) co_return !co_await write_all(socket, asio::buffer(head_out)) && keep;

  constexpr std::size_t kPiece = RelayScratch::kPiece;
  auto& parser = *head.parser;
  auto& body = parser.get().body();
  Pieces pieces;
  // Points the parser's body at the free part of the piece buffer; records what it put there.
  const auto aim = [&] {
    body.data = piece + pieces.used();
    body.size = kPiece - pieces.used();
  };
  const auto took = [&] { pieces.add(kPiece - pieces.used() - body.size); };
  bool last_written = false;
  while (!parser.is_done()) {
    pieces.clear();
    aim();
    ec = co_await read_piece(upstream, head, head_sent);
    took();
    watchdog.touch();
    if (ec == bhttp::error::need_buffer) ec = {};
    const bool nothing_came = ec == asio::error::would_block;
    if (nothing_came) ec = {};
    // The further pieces that the bytes already read hold (the parser stops at the end of
    // each chunk).
    while (!ec && !parser.is_done() && head.buffer.size() > 0 && pieces.has_room()) {
      aim();
      head.buffer.consume(parser.put(head.buffer.data(), ec));
      took();
      if (ec == bhttp::error::need_more) {
        ec = {};
        break;
      }
      if (ec == bhttp::error::need_buffer) ec = {};
    }
    if (pieces.empty()) {
      // Nothing of the body yet: the head goes out alone, so that the client has it at once.
      if (nothing_came && co_await send(asio::const_buffer())) co_return false;
    } else {
      // The whole rest of the answer: its last pieces and the end in one write.
      const bool end = chunked && parser.is_done();
      if (co_await send(pieces.buffers(piece, chunked, end))) co_return false;
      last_written = end;
    }
    if (ec) {
      if (parser.is_done()) break;
      co_return false;  // the upstream body broke off: so does the answer
    }
  }
  if (chunked) {
    if (!last_written && co_await send(bhttp::make_chunk_last())) co_return false;
  } else {
    keep = false;
    if (!head_sent && co_await send(asio::const_buffer())) co_return false;
  }
  co_return keep;
}

// Sends the request (`request_head` and `body`) and reads the head of the final answer. Adds
// to `sent` the bytes of the request the connection took (for TLS: the request bytes of the
// records written whole), so that the caller knows whether the upstream may have seen any of
// it.
template <class Stream>
asio::awaitable<std::optional<bhttp::status>> exchange(Stream& upstream, Watchdog& watchdog,
                                                       const std::string& request_head,
                                                       const std::string& body,
                                                       UpstreamHead& head, std::size_t& sent) {
  beast::error_code ec;
  const std::array<asio::const_buffer, 2> message{asio::buffer(request_head), asio::buffer(body)};
  if constexpr (std::is_same_v<Stream, tcp::socket>) {
    ec = co_await write_all(upstream, message, &sent);
  } else {
    sent += co_await asio::async_write(upstream, message, redirect_error(use_awaitable, ec));
  }
  if (ec) co_return std::nullopt;
  watchdog.touch();
  // Interim answers (103 Early Hints, 100 Continue) come before the final one and are not
  // relayed; 101 is final here, as the upstream is never asked to switch protocols.
  for (;;) {
    head.parser->body_limit(boost::none);
    co_await bhttp::async_read_header(upstream, head.buffer, *head.parser,
                                      redirect_error(use_awaitable, ec));
    watchdog.touch();
    if (ec) co_return std::nullopt;
    const unsigned code = head.parser->get().result_int();
    if (code < 100 || code > 199 || code == 101) break;
    head.parser.emplace();
  }
  co_return head.parser->get().result();
}

}  // namespace

namespace {

struct HangupsService : asio::execution_context::service {
  static inline asio::execution_context::id id;
  explicit HangupsService(asio::execution_context& context)
      : asio::execution_context::service(context),
        hangups(static_cast<asio::io_context&>(context)) {}
  void shutdown() override {}
  Hangups hangups;
};

}  // namespace

Hangups& Hangups::of(asio::io_context& context) {
  return asio::use_service<HangupsService>(context).hangups;
}

Hangups::Hangups(asio::io_context& context) : context_(context) {}

Hangups::~Hangups() = default;  // wait_ closes the set

std::unique_ptr<Hangups::Registration> Hangups::add(int fd) {
  if (!wait_) {
    common::Fd set(::epoll_create1(EPOLL_CLOEXEC));
    if (!set) return nullptr;  // tried again with the next connection
    auto wait = std::make_unique<asio::posix::stream_descriptor>(context_);
    boost::system::error_code ec;
    wait->assign(set.get(), ec);
    if (ec) return nullptr;
    set_ = set.release();
    wait_ = std::move(wait);
  }
  epoll_event event{};
  event.events = EPOLLRDHUP | EPOLLET;  // EPOLLHUP and EPOLLERR are always reported
  const std::uint64_t token = ++next_token_;
  event.data.u64 = token;
  if (::epoll_ctl(set_, EPOLL_CTL_ADD, fd, &event) != 0) return nullptr;
  auto entry = std::make_unique<Entry>();
  entries_[token] = entry.get();
  arm();
  return std::make_unique<Registration>(this, token, std::move(entry));
}

void Hangups::arm() {
  if (armed_ || !wait_) return;
  armed_ = true;
  wait_->async_wait(asio::posix::stream_descriptor::wait_read,
                    [this](boost::system::error_code ec) {
                      armed_ = false;
                      if (!ec) fired();
                    });
}

void Hangups::fired() {
  epoll_event events[32];
  for (;;) {
    const int n = ::epoll_wait(set_, events, 32, 0);
    for (int i = 0; i < n; ++i) {
      // A token no entry has any more: a connection that has ended (or moved) since.
      const std::uint64_t token = events[i].data.u64;
      const auto it = entries_.find(token);
      if (it == entries_.end()) continue;
      Entry& entry = *it->second;
      entry.hung_up = true;
      if (entry.upstream != nullptr) {
        boost::system::error_code ignored;
        entry.upstream->close(ignored);
        entry.upstream = nullptr;
      }
    }
    if (n < 32) break;
  }
  arm();
}

Hangups::Registration::~Registration() { owner_->entries_.erase(token_); }

void Hangups::Registration::remove(int fd) {
  ::epoll_ctl(owner_->set_, EPOLL_CTL_DEL, fd, nullptr);
  owner_->entries_.erase(token_);
}

void ApiRelay::make_pools(const std::vector<const asio::execution_context*>& homes) {
  pools.clear();
  for (const auto* home : homes) pools.push_back(std::make_unique<IdlePool>(home));
  pools.push_back(std::make_unique<IdlePool>(nullptr));
}

namespace {

ApiRelay::IdlePool& pool_of(const ApiRelay& relay, const asio::execution_context* home) {
  for (std::size_t i = 0; i + 1 < relay.pools.size(); ++i) {
    if (relay.pools[i]->home == home) return *relay.pools[i];
  }
  return *relay.pools.back();
}

}  // namespace

namespace {

// An idle connection of `pool` that is still open and quiet, or null; with `plain_only` only
// one without TLS. Drops the connections kept too long and those found closed.
std::unique_ptr<Upstream> take_from(ApiRelay::IdlePool& pool, bool plain_only) {
  const auto now = std::chrono::steady_clock::now();
  std::vector<std::unique_ptr<Upstream>> stale;  // closed outside the lock
  std::unique_ptr<Upstream> found;
  std::lock_guard lock(pool.mutex);
  while (!pool.idle.empty() && now - pool.idle.front()->idle_since >= ApiRelay::kIdleTime) {
    stale.push_back(std::move(pool.idle.front()));
    pool.idle.erase(pool.idle.begin());
  }
  for (auto it = pool.idle.end(); it != pool.idle.begin() && !found;) {
    --it;
    if (plain_only && (*it)->tls) continue;
    // An idle connection has nothing to say: readable means closed (or a stray byte).
    char byte;
    const ssize_t n = ::recv((*it)->socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      found = std::move(*it);
    } else {
      stale.push_back(std::move(*it));
    }
    it = pool.idle.erase(it);
  }
  return found;
}

}  // namespace

std::unique_ptr<Upstream> ApiRelay::take_idle(const asio::any_io_executor& ex) const {
  if (pools.empty()) return nullptr;
  const auto* home = &asio::query(ex, asio::execution::context);
  auto& own = pool_of(*this, home);
  if (auto up = take_from(own, false)) return up;
  for (const auto& pool : pools) {
    if (pool.get() == &own) continue;
    auto up = take_from(*pool, true);
    if (!up) continue;
    // Registered with this loop's reactor instead of the other's.
    boost::system::error_code ec;
    const auto protocol = up->socket.local_endpoint(ec).protocol();
    if (ec) continue;
    const int fd = up->socket.release(ec);
    if (ec) continue;
    auto moved = std::make_unique<Upstream>(ex);
    moved->socket.assign(protocol, fd, ec);
    if (ec) {
      ::close(fd);
      continue;
    }
    moved->socket.non_blocking(true, ec);
    return moved;
  }
  return nullptr;
}

void ApiRelay::give_back(std::unique_ptr<Upstream> up) const {
  if (pools.empty()) return;
  up->idle_since = std::chrono::steady_clock::now();
  auto& pool = pool_of(*this, up->home);
  std::lock_guard lock(pool.mutex);
  if (pool.idle.size() < kIdleLimit) pool.idle.push_back(std::move(up));
}

void ApiRelay::forget_addresses() const {
  std::lock_guard lock(lookup_mutex);
  resolved.reset();
}

common::Result<std::shared_ptr<const ApiRelay>> ApiRelay::configured(
    const std::optional<std::string>& url) {
  auto base = url ? http::parse_upstream(*url) : http::configured_upstream();
  if (!base) return common::fail(base.error());
  auto relay = std::make_shared<ApiRelay>();
  relay->base = std::move(*base);
  if (relay->base.tls) {
    try {
      auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
      ctx->set_default_verify_paths();
      ctx->set_verify_mode(asio::ssl::verify_peer);
      relay->tls = std::move(ctx);
    } catch (const std::exception&) {
      return common::fail(std::string(http::kClientInitError));
    }
  }
  return std::shared_ptr<const ApiRelay>(std::move(relay));
}

asio::awaitable<bool> forward(const ApiRelay& relay, beast::tcp_stream& client,
                              beast::flat_buffer& buffer, Watchdog& watchdog,
                              RelayScratch& scratch, RequestParser& parser,
                              const http::Target& target,
                              const std::optional<std::string>& origin) {
  auto& req = parser.get();
  if (!has_api_key(req)) {
    co_return co_await refuse(client, parser, target, origin, 401, "authentication_required",
                              "An independent API key is required");
  }

  // The body, whole, up to the limit.
  beast::error_code ec;
  if (auto length = parser.content_length(); length && *length > relay.body_limit) {
    co_return co_await refuse(client, parser, target, origin, 413, "input_limit_exceeded",
                              "Request body is too large or incomplete");
  }
  if (!parser.is_done()) {
    auto expect = req.find(bhttp::field::expect);
    if (expect != req.end() && iequals(expect->value(), "100-continue")) {
      bhttp::response<bhttp::empty_body> cont{bhttp::status::continue_, req.version()};
      co_await bhttp::async_write(client, cont, redirect_error(use_awaitable, ec));
      if (ec) co_return false;
    }
    parser.body_limit(relay.body_limit);
    auto& socket = client.socket();
    watchdog.watch(socket, relay.read_timeout);
    if (!socket.non_blocking()) socket.non_blocking(true, ec);
    while (!ec && !parser.is_done()) {
      // What has come already (often the whole body, read with the head) is taken at once;
      // only a piece still on its way is waited for, so a short body costs no scheduler turn.
      bhttp::read_some(socket, buffer, parser, ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        ec = {};
        co_await bhttp::async_read_some(client, buffer, parser, redirect_error(use_awaitable, ec));
      }
      watchdog.touch();
    }
    watchdog.rest();
    if (ec) {
      co_return co_await refuse(client, parser, target, origin, 413, "input_limit_exceeded",
                                "Request body is too large or incomplete");
    }
  }

  // The upstream request: only the listed headers, in their order.
  write_request_head(scratch.request_head, req,
                     http::upstream_target(relay.base, target.path, target.query),
                     relay.base.host_header);
  const unsigned version = req.version();
  const bool client_keep = req.keep_alive();

  auto unavailable = [&]() -> asio::awaitable<bool> {
    auto res = protocol_error(target.path, 502, "upstream_unavailable", "Cloud API is unavailable",
                              version);
    apply_cors(res.base(), origin);
    co_return co_await write_answer(client, std::move(res), client_keep);
  };

  auto ex = co_await asio::this_coro::executor;
  // The connect limit covers the name lookup, the connect and the TLS handshake.
  const auto deadline = std::chrono::steady_clock::now() + relay.connect_timeout;
  for (bool first = true;; first = false) {
    // An idle connection from an earlier answer first (take_idle drops those it finds closed).
    // The request is sent upstream once: only a pooled connection that refused its very first
    // byte (the upstream reset it while it was idle) is replaced by a new one. Once any byte
    // of the request has left, a failure is the client's 502, never a second sending: the
    // upstream may have read it and may be running it.
    auto up = first ? relay.take_idle(ex) : nullptr;
    const bool reused = up != nullptr;
    if (!up) {
      up = std::make_unique<Upstream>(ex);
    }
    RequestWatch watch(scratch.hangups, client.socket(), buffer, up->socket);
    struct Stop {
      Watchdog& w;
      RequestWatch& c;
      void now() {
        w.rest();
        c.stop();
      }
      ~Stop() { now(); }
    } stop_watches{watchdog, watch};
    // A client that has gone is not answered: its request is abandoned and the connection ends.
    watch.start();

    if (!reused) {
      auto endpoints = co_await lookup(relay, deadline);
      if (watch.gone()) co_return false;
      if (!endpoints) co_return co_await unavailable();
      watchdog.watch(up->socket, std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::max(deadline - std::chrono::steady_clock::now(),
                                              std::chrono::steady_clock::duration::zero())));
      // Once the limit has passed, no further address is tried.
      auto in_time = [&watchdog](const boost::system::error_code&, const tcp::endpoint&) {
        return !watchdog.expired();
      };
      co_await asio::async_connect(up->socket, *endpoints, in_time, redirect_error(use_awaitable, ec));
      if (watch.gone()) co_return false;
      if (!ec) common::set_close_on_exec(up->socket.native_handle());
      if (ec || watchdog.expired()) {
        relay.forget_addresses();
        co_return co_await unavailable();
      }
      up->socket.set_option(tcp::no_delay(true), ec);
      up->socket.non_blocking(true, ec);
      if (relay.tls) {
        up->tls.emplace(up->socket, *relay.tls);
        boost::system::error_code addr_ec;
        asio::ip::make_address(relay.base.connect_host, addr_ec);
        if (addr_ec && !SSL_set_tlsext_host_name(up->tls->native_handle(),
                                                 relay.base.connect_host.c_str())) {
          co_return co_await unavailable();
        }
        up->tls->set_verify_callback(asio::ssl::host_name_verification(relay.base.connect_host));
        co_await up->tls->async_handshake(asio::ssl::stream_base::client,
                                          redirect_error(use_awaitable, ec));
        if (watch.gone()) co_return false;
        if (ec || watchdog.expired()) co_return co_await unavailable();
      }
    }

    scratch.upstream.clear();
    // Beast reads at most the buffer's free capacity at a time: room for large pieces.
    if (scratch.upstream.capacity() < RelayScratch::kPiece) {
      scratch.upstream.reserve(RelayScratch::kPiece);
    }
    if (!scratch.piece) scratch.piece.reset(new char[RelayScratch::kPiece]);
    UpstreamHead head(scratch.upstream);
    watchdog.watch(up->socket, relay.read_timeout);
    std::size_t sent = 0;
    const auto status =
        up->tls
            ? co_await exchange(*up->tls, watchdog, scratch.request_head, req.body(), head, sent)
            : co_await exchange(up->socket, watchdog, scratch.request_head, req.body(), head, sent);
    if (watch.gone()) co_return false;
    if (!status) {
      if (reused && sent == 0 && !watchdog.expired()) continue;
      co_return co_await unavailable();
    }
    const unsigned code = static_cast<unsigned>(*status);
    if (code >= 300 && code <= 399) {
      auto res = protocol_error(target.path, 502, "upstream_redirect",
                                "Cloud API returned an unexpected redirect", version);
      apply_cors(res.base(), origin);
      co_return co_await write_answer(client, std::move(res), client_keep);
    }
    char* const piece = scratch.piece.get();
    const bool keep =
        up->tls ? co_await stream_answer(*up->tls, watchdog, head, piece, scratch.answer_head,
                                         client, version, client_keep, origin)
                : co_await stream_answer(up->socket, watchdog, head, piece, scratch.answer_head,
                                         client, version, client_keep, origin);
    stop_watches.now();
    // The answer was read to its end and the upstream keeps the connection: it serves the
    // next request.
    if (head.parser->is_done() && head.parser->get().keep_alive() && head.buffer.size() == 0 &&
        !watchdog.expired() && !watch.gone() && up->socket.is_open()) {
      relay.give_back(std::move(up));
    }
    co_return keep;
  }
}

}  // namespace bridge::detail
