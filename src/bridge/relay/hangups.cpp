/*
 * Learns by two routes that a client has hung up, and on either closes the upstream socket so that
 * the operation pending there fails. The per-loop route waits on one shared epoll set, maps an
 * event's token to a connection's entry and marks it. The per-request route peeks at the client
 * socket, drains what it finds into the read buffer and peeks again, turning to a private epoll
 * set once that buffer is full. Nothing is locked, so both depend on staying on the loop's thread.
 */
#include "bridge/relay/hangups.hpp"

#include <cerrno>
#include <utility>

#include <sys/epoll.h>
#include <sys/socket.h>

#include "common/fd.hpp"

namespace bridge::detail {

void ClientWatch::stop() {
  // Cancelling cannot reach a completion already queued as successful; the flag makes that handler
  // return before it touches the buffer or the upstream socket.
  if (std::exchange(stopped_, true)) return;
  boost::system::error_code ignored;
  client_->cancel(ignored);
  if (hangups_) hangups_->cancel(ignored);
}

// The handler's shared_ptr keeps the watch, and with it `peeked_`, alive until the read completes.
void ClientWatch::arm() {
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

void ClientWatch::check() {
  for (;;) {
    if (buffer_->size() >= kPipelineLimit) {
      watch_hangups();
      return;
    }
    // The room is never zero here, so a recv of 0 means the end of the stream and falls through to
    // leave(). With 65,000 bytes held, at most 536 more are taken; at 65,536 the draining ends.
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

void ClientWatch::watch_hangups() {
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
    // The descriptor owns the set only once assign() has succeeded; until then `set` closes it on
    // the early returns.
    set.release();
  }
  hangups_->async_wait(asio::posix::stream_descriptor::wait_read,
                       [self = shared_from_this()](boost::system::error_code ec) {
                         if (self->stopped_ || ec) return;
                         self->leave();  // the client hung up
                       });
}

void ClientWatch::leave() {
  gone_ = true;
  boost::system::error_code ignored;
  upstream_->close(ignored);
}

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
  // Tokens count up from 1 and are not reused, while the kernel reuses descriptor numbers: a late
  // event cannot mark a newer connection.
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
                      // After an error no wait is pending until the next add() arms one.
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
      // The mark stays, so a request started after the event still sees the hang-up.
      entry.hung_up = true;
      if (entry.upstream != nullptr) {
        boost::system::error_code ignored;
        entry.upstream->close(ignored);
        entry.upstream = nullptr;
      }
    }
    // A full batch may have left more: 40 hang-ups come as 32, then 8. A failed wait (-1) ends the
    // loop too.
    if (n < 32) break;
  }
  arm();
}

// Runs before `entry_` is freed, so the map keeps no dangling pointer; after remove() the erase
// finds nothing.
Hangups::Registration::~Registration() { owner_->entries_.erase(token_); }

void Hangups::Registration::remove(int fd) {
  ::epoll_ctl(owner_->set_, EPOLL_CTL_DEL, fd, nullptr);
  owner_->entries_.erase(token_);
}

}  // namespace bridge::detail
