// A small HTTP/1.1 server on 127.0.0.1 (ephemeral port), plain or over TLS, for client tests
// (header-only; include by path; link OpenSSL::SSL). Every connection carries one request and
// runs on a thread of its own, so a handler may hold its answer back while others go on.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "time_scale.hpp"

#include "tls_identity.hpp"

namespace test_support {

class HttpServer {
 public:
  struct Request {
    std::string method;
    std::string target;
    std::string head;  // the request line and header lines as received
    std::string body;

    // The value of the first header named `name` (ASCII case ignored), trimmed.
    std::optional<std::string> header(std::string_view name) const {
      std::size_t line = head.find("\r\n");
      while (line != std::string::npos && line + 2 < head.size()) {
        const std::size_t start = line + 2;
        const std::size_t end = head.find("\r\n", start);
        const std::string_view text(head.data() + start,
                                    (end == std::string::npos ? head.size() : end) - start);
        const auto colon = text.find(':');
        if (colon != std::string_view::npos && same_name(text.substr(0, colon), name)) {
          std::string_view value = text.substr(colon + 1);
          while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
          while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
          return std::string(value);
        }
        line = end;
      }
      return std::nullopt;
    }
  };

  // The answering side of one connection.
  class Reply {
   public:
    // Sends bytes as they are (status line, headers and body are the handler's to write).
    // False once the connection is gone.
    bool send(std::string_view bytes) {
      while (!bytes.empty()) {
        const long n = ssl_ != nullptr
                           ? SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()))
                           : ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
      }
      return true;
    }
    // A whole answer with Content-Length.
    bool answer(int status, std::string_view body, const std::string& headers = "") {
      return send("HTTP/1.1 " + std::to_string(status) + " Status\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\n" + headers + "Connection: close\r\n\r\n") &&
             send(body);
    }
    // Waits until `release` is set, the server stops or `limit` passes; true when released.
    bool hold(const std::atomic<bool>& release,
              std::chrono::milliseconds limit = std::chrono::seconds(30)) {
      const auto end = std::chrono::steady_clock::now() + scaled(limit);
      while (!release && !stopping_ && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      return release.load();
    }

   private:
    friend class HttpServer;
    Reply(int fd, SSL* ssl, const std::atomic<bool>& stopping)
        : fd_(fd), ssl_(ssl), stopping_(stopping) {}
    int fd_;
    SSL* ssl_;
    const std::atomic<bool>& stopping_;
  };

  using Handler = std::function<void(const Request&, Reply&)>;

  // Serves plain HTTP, or HTTPS with `identity`.
  explicit HttpServer(Handler handler, std::optional<TlsIdentity> identity = std::nullopt)
      : handler_(std::move(handler)) {
    if (identity) tls_ = make_context(*identity);
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 64) != 0) {
      throw std::runtime_error("cannot listen");
    }
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  ~HttpServer() {
    stopping_ = true;
    acceptor_.join();
    {
      std::lock_guard lock(mutex_);
      for (const int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : connections_) t.join();
    ::close(listener_);
    if (tls_ != nullptr) SSL_CTX_free(tls_);
  }
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  unsigned short port() const { return port_; }
  std::string base() const {
    return std::string(tls_ != nullptr ? "https" : "http") +
           "://127.0.0.1:" + std::to_string(port_);
  }
  std::string url(std::string_view path) const { return base() + std::string(path); }

  // The requests answered so far, in the order they were read.
  std::vector<Request> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // The TLS handshakes that failed, with OpenSSL's reason.
  std::vector<std::string> handshake_failures() const {
    std::lock_guard lock(mutex_);
    return handshake_failures_;
  }

 private:
  static bool same_name(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(a[i])) !=
          std::tolower(static_cast<unsigned char>(b[i]))) {
        return false;
      }
    }
    return true;
  }

  static SSL_CTX* make_context(const TlsIdentity& identity) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    BIO* cert_bio =
        BIO_new_mem_buf(identity.cert_pem.data(), static_cast<int>(identity.cert_pem.size()));
    X509* cert = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
    BIO* key_bio =
        BIO_new_mem_buf(identity.key_pem.data(), static_cast<int>(identity.key_pem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
    const bool ok = cert != nullptr && key != nullptr && SSL_CTX_use_certificate(ctx, cert) == 1 &&
                    SSL_CTX_use_PrivateKey(ctx, key) == 1;
    X509_free(cert);
    EVP_PKEY_free(key);
    BIO_free(cert_bio);
    BIO_free(key_bio);
    if (!ok) {
      SSL_CTX_free(ctx);
      throw std::runtime_error("bad TLS identity");
    }
    return ctx;
  }

  void accept_loop() {
    while (!stopping_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard lock(mutex_);
      open_.push_back(fd);
      connections_.emplace_back([this, fd] { serve(fd); });
    }
  }

  void serve(int fd) {
    // OpenSSL writes with write(2): a peer that has gone (or the shutdown at our own stop) must
    // be an error on this thread, not a SIGPIPE that ends the whole test. A signal left pending
    // here dies with the thread.
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr);
    SSL* ssl = nullptr;
    if (tls_ != nullptr) {
      ssl = SSL_new(tls_);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) != 1) {
        char reason[256];
        ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
        std::lock_guard lock(mutex_);
        handshake_failures_.emplace_back(reason);
      } else {
        handle(fd, ssl);
        SSL_shutdown(ssl);
      }
      SSL_free(ssl);
    } else {
      handle(fd, nullptr);
    }
    std::lock_guard lock(mutex_);
    open_.remove(fd);
    ::close(fd);
  }

  void handle(int fd, SSL* ssl) {
    std::string data;
    char buffer[4096];
    auto read_more = [&]() {
      const long n = ssl != nullptr ? SSL_read(ssl, buffer, sizeof buffer)
                                    : ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) return false;
      data.append(buffer, static_cast<std::size_t>(n));
      return true;
    };
    while (data.find("\r\n\r\n") == std::string::npos) {
      if (!read_more()) return;
    }
    const auto head_end = data.find("\r\n\r\n");
    Request request;
    request.head = data.substr(0, head_end);
    const auto first = request.head.find(' ');
    const auto second = request.head.find(' ', first + 1);
    request.method = request.head.substr(0, first);
    request.target = request.head.substr(first + 1, second - first - 1);
    const std::size_t length = std::stoul(request.header("content-length").value_or("0"));
    while (data.size() < head_end + 4 + length) {
      if (!read_more()) return;
    }
    request.body = data.substr(head_end + 4, length);
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
    }
    Reply reply(fd, ssl, stopping_);
    handler_(request, reply);
  }

  Handler handler_;
  SSL_CTX* tls_ = nullptr;
  int listener_ = -1;
  unsigned short port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::list<int> open_;
  std::list<std::thread> connections_;
  std::vector<Request> requests_;
  std::vector<std::string> handshake_failures_;
};

}  // namespace test_support
