#include "common/result.hpp"

#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include <boost/json/value.hpp>

#include "common/json.hpp"

namespace common {

std::string os_error(int errnum) {
  char buffer[256];
  // GNU strerror_r returns a pointer that may or may not be the buffer.
  const char* message = strerror_r(errnum, buffer, sizeof buffer);
  return std::string(message) + " (os error " + std::to_string(errnum) + ")";
}

std::string last_os_error() { return os_error(errno); }

std::string err(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return os_error(ec.value());
  }
  return ec.message();
}

std::string err(const std::exception& e) {
  if (const auto* se = dynamic_cast<const std::system_error*>(&e)) return err(se->code());
  return e.what();
}

void set_close_on_exec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

Result<std::string> text(const boost::json::value& args, std::string_view key) {
  if (auto found = json::string_member(args, key)) return std::move(*found);
  return fail(missing_parameter(key));
}

std::string missing_parameter(std::string_view key) { return "缺少参数 " + std::string(key); }

}  // namespace common
