// A tiny HTTP/1.1 server on 127.0.0.1 (ephemeral port) for download tests: serves fixed
// answers by path, one connection at a time, and records the paths it was asked for.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace env_test {

// One background thread accepts and answers, while the test thread changes the answers and reads
// the log. The mutex guards those two; the port is fixed before the thread starts and needs no
// lock.
class HttpStub {
 public:
  struct Answer {
    int status = 200;
    std::string body;
    // Announced length when it differs from the body (a connection cut short).
    std::optional<std::size_t> length;
  };

  HttpStub() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system choose a free one; getsockname below reads back which it was.
    addr.sin_port = 0;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 16) != 0) {
      throw std::runtime_error("cannot listen");
    }
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, when the socket is already listening, so a client can connect as soon as the
    // constructor returns.
    thread_ = std::thread([this] { serve(); });
  }
  ~HttpStub() {
    // The thread sees the flag after its current connection or poll, and the socket is closed only
    // after the join, when nothing uses it.
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }
  HttpStub(const HttpStub&) = delete;
  HttpStub& operator=(const HttpStub&) = delete;

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Replaces an earlier answer for the same path, and may be called while the server is running.
  void set(const std::string& path, Answer answer) {
    std::lock_guard lock(mutex_);
    answers_[path] = std::move(answer);
  }

  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      // The 50 ms timeout brings the loop back to the stop flag even when no client connects.
      if (::poll(&p, 1, 50) <= 0) continue;
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      handle(client);
      ::close(client);
    }
  }

  void handle(int client) {
    std::string request;
    char buffer[4096];
    // Headers may arrive in several pieces, so reading goes on until the blank line. A client that
    // leaves earlier gets no answer and is not recorded.
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      request.append(buffer, static_cast<std::size_t>(n));
    }
    // The path lies between the first two spaces: "GET /dist/index.json HTTP/1.1" gives
    // "/dist/index.json".
    const auto first = request.find(' ');
    const auto second = request.find(' ', first + 1);
    const std::string path = request.substr(first + 1, second - first - 1);
    Answer answer{404, "not found", std::nullopt};
    {
      // The answer is copied under the lock and sent after it is released, so a slow client does
      // not block set or requests.
      std::lock_guard lock(mutex_);
      requests_.push_back(path);
      if (auto it = answers_.find(path); it != answers_.end()) answer = it->second;
    }
    // When length exceeds the body, the connection closes before the announced number of bytes has
    // been sent, and the client sees a partial transfer.
    std::string head = "HTTP/1.1 " + std::to_string(answer.status) + " X\r\nContent-Length: " +
                       std::to_string(answer.length.value_or(answer.body.size())) +
                       "\r\nConnection: close\r\n\r\n";
    send_all(client, head);
    send_all(client, answer.body);
  }

  static void send_all(int fd, const std::string& data) {
    std::size_t sent = 0;
    while (sent < data.size()) {
      // send may accept only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer
      // into an error return; without it SIGPIPE would end the test process.
      const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<std::size_t>(n);
    }
  }

  int listener_ = -1;
  unsigned short port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::map<std::string, Answer> answers_;
  std::vector<std::string> requests_;
};

}  // namespace env_test
