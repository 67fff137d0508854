#include "bridge/peer.hpp"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace bridge {
namespace {

// TCP states as the kernel numbers them (include/net/tcp_states.h) that are no connection of a
// live peer socket: a listener (the exact lookup falls back to listeners), the leftovers of a
// closed connection and a half-open request.
constexpr std::uint8_t kTimeWait = 6;
constexpr std::uint8_t kClose = 7;
constexpr std::uint8_t kListen = 10;
constexpr std::uint8_t kNewSynRecv = 12;

// How long an answer may take after the query was sent. The kernel answers while it handles
// the query, so the answer is normally there at once; the wait only guards a loop thread
// against a kernel that does not.
constexpr int kAnswerWaitMs = 100;

struct Query {
  nlmsghdr header;
  inet_diag_req_v2 request;
};

}  // namespace

PeerLookup::PeerLookup() {
  std::lock_guard lock(mutex_);
  (void)open_locked();
}

common::Status PeerLookup::open_locked() {
  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return common::fail(common::last_os_error());
  socket_.reset(fd);
  return {};
}

common::Result<uid_t> PeerLookup::owner(Ipv4Endpoint peer, Ipv4Endpoint local) {
  std::lock_guard lock(mutex_);
  if (!socket_) {
    if (auto opened = open_locked(); !opened) return common::fail(opened.error());
  }
  Query query{};
  query.header.nlmsg_len = sizeof(Query);
  query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  query.header.nlmsg_flags = NLM_F_REQUEST;
  query.header.nlmsg_seq = ++sequence_;
  query.request.sdiag_family = AF_INET;
  query.request.sdiag_protocol = IPPROTO_TCP;
  query.request.idiag_states = ~0u;
  // The socket looked up is the one whose own address is `peer` and whose remote is `local`.
  query.request.id.idiag_sport = htons(peer.port);
  query.request.id.idiag_dport = htons(local.port);
  query.request.id.idiag_src[0] = htonl(peer.address);
  query.request.id.idiag_dst[0] = htonl(local.address);
  query.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  query.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  const int fd = socket_.get();
  ssize_t sent;
  do {
    sent = ::sendto(fd, &query, sizeof query, MSG_NOSIGNAL,
                    reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) return common::fail(common::last_os_error());

  alignas(nlmsghdr) char answer[8192];
  for (bool waited = false;;) {
    const ssize_t n = ::recv(fd, answer, sizeof answer, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLIN, 0};
      if (!std::exchange(waited, true) && ::poll(&p, 1, kAnswerWaitMs) == 1) continue;
      return common::fail("the kernel did not name the socket's owner");
    }
    if (n < 0) return common::fail(common::last_os_error());
    auto length = static_cast<unsigned>(n);
    for (auto* message = reinterpret_cast<nlmsghdr*>(answer); NLMSG_OK(message, length);
         message = NLMSG_NEXT(message, length)) {
      // An answer to an earlier query that was given up: skipped.
      if (message->nlmsg_seq != query.header.nlmsg_seq) continue;
      if (message->nlmsg_type == NLMSG_ERROR) {
        if (message->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) {
          return common::fail("malformed socket diagnostics answer");
        }
        const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(message));
        if (error->error == -ENOENT) return common::fail("no socket has this address pair");
        return common::fail(common::os_error(-error->error));
      }
      if (message->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
          message->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        return common::fail("malformed socket diagnostics answer");
      }
      const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(message));
      const std::uint8_t state = found->idiag_state;
      if (state == kListen || state == kTimeWait || state == kClose || state == kNewSynRecv) {
        return common::fail("no connected socket has this address pair");
      }
      if (ntohs(found->id.idiag_sport) != peer.port || ntohs(found->id.idiag_dport) != local.port) {
        return common::fail("no connected socket has this address pair");
      }
      return static_cast<uid_t>(found->idiag_uid);
    }
  }
}

}  // namespace bridge
