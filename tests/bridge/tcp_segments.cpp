// The kernel's count of data segments a TCP socket has received. Kept apart from the tests
// themselves: the kernel's struct tcp_info (linux/tcp.h), which has the count, clashes with
// the C library's older one (netinet/tcp.h), which Asio includes.
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <optional>

namespace bridge_test {

std::optional<unsigned> data_segments_in(int fd) {
  tcp_info info{};
  socklen_t size = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return std::nullopt;
  if (size < offsetof(tcp_info, tcpi_data_segs_in) + sizeof info.tcpi_data_segs_in) {
    return std::nullopt;  // a kernel older than 4.6
  }
  return info.tcpi_data_segs_in;
}

}  // namespace bridge_test
