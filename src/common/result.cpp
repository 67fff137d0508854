/*
 * Builds the user-facing texts for errno values, error codes and exceptions, each err() overload
 * narrowing its input until a system error reaches os_error().
 */
#include "common/result.hpp"

#include <cerrno>
#include <cstring>

namespace common {

std::string os_error(int errnum) {
  char buffer[256];
  // GNU strerror_r returns a pointer that may or may not be the buffer.
  const char* message = strerror_r(errnum, buffer, sizeof buffer);
  return std::string(message) + " (os error " + std::to_string(errnum) + ")";
}

std::string last_os_error() { return os_error(errno); }

std::string err(const std::error_code& ec) {
  // Both categories carry errno numbers on Linux, so ENOENT from either ends in "(os error 2)".
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return os_error(ec.value());
  }
  return ec.message();
}

std::string err(const std::exception& e) {
  if (const auto* se = dynamic_cast<const std::system_error*>(&e)) return err(se->code());
  return e.what();
}

std::string missing_parameter(std::string_view key) { return "缺少参数 " + std::string(key); }

}  // namespace common
