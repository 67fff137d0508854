// A WebSocket client of the bridge's "/v1" for tests.
//
// Reads wait on the client's own io_context with a deadline, so a broken test cannot hang,
// and a signal that reaches the test process (a child's SIGCHLD while a pool thread of the
// host under test blocks signals) never fails a read: a blocking socket read with a receive
// time-out would end with EINTR there.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "common/json.hpp"
#include "time_scale.hpp"

namespace test_support {

class WsClient {
 public:
  // Connects to 127.0.0.1:`port` and completes the WebSocket handshake on "/v1" with the
  // given headers ("Name: value"); "Origin: qvxapp://localhost" when none are given.
  // `receive_buffer` (bytes; 0 for the system's default) limits what the socket holds unread.
  explicit WsClient(std::uint16_t port, std::vector<std::string> headers = {"Origin: qvxapp://localhost"},
                    int receive_buffer = 0)
      : ws_(io_) {
    namespace asio = boost::asio;
    namespace websocket = boost::beast::websocket;
    ws_.next_layer().open(asio::ip::tcp::v4());
    if (receive_buffer > 0) {
      ::setsockopt(ws_.next_layer().native_handle(), SOL_SOCKET, SO_RCVBUF, &receive_buffer,
                   sizeof receive_buffer);
    }
    ws_.next_layer().connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    ws_.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
      for (const auto& h : headers) {
        const auto colon = h.find(':');
        req.set(h.substr(0, colon), h.substr(colon + 2));
      }
    }));
    ws_.read_message_max(std::size_t{256} << 20);
    ws_.control_callback([this](websocket::frame_type kind, boost::beast::string_view) {
      if (kind == websocket::frame_type::ping) ++pings_;
    });
    ws_.handshake("127.0.0.1:" + std::to_string(port), "/v1");
    ws_.text(true);
  }

  void send(const std::string& text) { ws_.write(boost::asio::buffer(text)); }

  // Sends each message after this as one frame, as browsers do, instead of frames of a few KiB.
  void whole_frames() { ws_.auto_fragment(false); }

  void send_binary(const std::string& bytes) {
    ws_.binary(true);
    ws_.write(boost::asio::buffer(bytes));
    ws_.text(true);
  }

  // The next message, or nullopt when the connection ended or nothing came within `limit`.
  std::optional<std::string> read(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    boost::beast::flat_buffer buffer;
    bool done = false;
    boost::system::error_code ec;
    ws_.async_read(buffer, [&](boost::system::error_code e, std::size_t) {
      ec = e;
      done = true;
    });
    io_.restart();
    io_.run_for(scaled(limit));
    timed_out_ = !done;
    if (!done) {
      // Time is up: end the read; the stream cannot be used for another read afterwards.
      boost::system::error_code ignored;
      ws_.next_layer().cancel(ignored);
      io_.restart();
      io_.run();
      return std::nullopt;
    }
    if (ec) return std::nullopt;
    return boost::beast::buffers_to_string(buffer.data());
  }

  // Whether the last read() ended because its time was up (not because the connection ended).
  bool timed_out() const { return timed_out_; }

  // The next message parsed; null when none came or it is not JSON.
  boost::json::value read_json(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto text = read(limit);
    if (!text) return nullptr;
    auto parsed = common::json::parse(*text);
    return parsed ? std::move(*parsed) : boost::json::value(nullptr);
  }

  // Sends the hello of version 1 and gives back the answer ("ready" frame as text).
  std::optional<std::string> hello() {
    send(R"({"type":"hello","version":1})");
    return read();
  }

  void request(const boost::json::value& id, const std::string& method,
               boost::json::value params = boost::json::object()) {
    boost::json::object o;
    o["id"] = id;
    o["method"] = method;
    o["params"] = std::move(params);
    send(common::json::write(o));
  }

  // Sends a request with the next id ("r1", "r2" …) and gives back the next message parsed
  // (null when none came).
  boost::json::value ask(const std::string& method, boost::json::value params) {
    request(boost::json::value("r" + std::to_string(++next_)), method, std::move(params));
    return read_json();
  }

  // Ends both directions of the connection without closing the socket.
  void shutdown() {
    boost::system::error_code ec;
    ws_.next_layer().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
  }

  void close_socket() {
    boost::system::error_code ec;
    ws_.next_layer().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
    ws_.next_layer().close(ec);
  }

  // Whether the server ends the connection (the end of its stream, or a reset) within `limit`,
  // seen without reading anything it sent.
  bool wait_for_end_unread(std::chrono::milliseconds limit) {
    pollfd p{ws_.next_layer().native_handle(), POLLRDHUP, 0};
    const int n = ::poll(&p, 1, static_cast<int>(limit.count()));
    return n > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
  }

  int pings() const { return pings_; }

  // The client's socket, for frames written and read by hand where the client's own reads and
  // writes are not used any more.
  int native_handle() { return ws_.next_layer().native_handle(); }

  // The code of the close frame the server sent, once a read() has ended with it; 0 before.
  unsigned close_code() const { return static_cast<unsigned>(ws_.reason().code); }

 private:
  boost::asio::io_context io_;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_;
  int pings_ = 0;
  int next_ = 0;
  bool timed_out_ = false;
};

}  // namespace test_support
