// A bridge server on 127.0.0.1 (a free port) for the bridge fuzz targets: no routes, so every
// routed method answers with an error; no upstream (the relay's name lookup fails at once);
// short time limits. Started on first use, which under afl-fuzz is after the fork server has
// forked: threads do not survive a fork.
#pragma once

#include <sys/socket.h>
#include <sys/time.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "bridge/server.hpp"
#include "common/runtime.hpp"
#include "fuzz.hpp"

namespace fuzz {

inline std::uint16_t bridge_port() {
  static common::runtime::Runtime runtime(2, 2);
  static std::unique_ptr<bridge::Server> server = [] {
    bridge::ServerOptions options;
    options.port = 0;
    options.runtime = &runtime;
    options.upstream_url = "http://upstream.invalid/api";
    options.upstream_lookup = [](const std::string&, auto done) { done(common::fail("no upstream while fuzzing")); };
    options.web_origins = std::vector<std::string>{"https://web.example"};
    options.header_timeout = std::chrono::milliseconds(1000);
    options.close_drain = std::chrono::milliseconds(100);
    options.hello_timeout = std::chrono::milliseconds(1000);
    options.idle_timeout = std::chrono::milliseconds(2000);
    auto s = std::make_unique<bridge::Server>(std::move(options));
    if (auto started = s->start(); !started) fail("the bridge did not start: " + started.error());
    return s;
  }();
  return server->port();
}

// A blocking TCP connection to the bridge whose reads give up after two seconds.
class Connection {
 public:
  Connection() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    if (fd_ < 0) fail("socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(bridge_port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) fail("connect");
    timeval limit{2, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  ~Connection() { ::close(fd_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // False when the bridge closed the connection first.
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  void end_sending() { ::shutdown(fd_, SHUT_WR); }
  // Everything the bridge sends until it closes (or two quiet seconds).
  std::string receive_all() {
    std::string out;
    char buffer[16384];
    for (;;) {
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return out;
      out.append(buffer, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
};

// `text` with every "@PORT@" replaced by the bridge's port, so that corpus files can carry a
// valid Host header.
inline std::string with_port(std::string_view text) {
  const std::string port = std::to_string(bridge_port());
  std::string out;
  for (std::size_t at = 0;;) {
    const auto found = text.find("@PORT@", at);
    out.append(text.substr(at, found - at));
    if (found == std::string_view::npos) return out;
    out += port;
    at = found + 6;
  }
}

}  // namespace fuzz
