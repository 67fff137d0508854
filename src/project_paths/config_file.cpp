/*
 * Loads a whole file into memory and parses it as JSON, keeping absence apart from failure: a path
 * that stat cannot reach gives an empty optional, while a later failure to open, read or parse
 * gives an error.
 */
#include "project_paths/config_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/json.hpp"

namespace project_paths {
namespace {

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

common::Result<std::string> read_regular(const std::filesystem::path& path) {
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO.
  Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)};
  if (file.fd < 0) return common::fail(common::last_os_error());
  // Queries the open descriptor, not the path, so the type tested belongs to the very file read
  // below.
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) return common::fail(common::last_os_error());
  if (S_ISDIR(st.st_mode)) return common::fail(common::os_error(EISDIR));
  if (!S_ISREG(st.st_mode)) return common::fail(common::os_error(EINVAL));
  std::string out;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(file.fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return common::fail(common::last_os_error());
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace

common::Result<std::optional<boost::json::value>> read_json_file(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::optional<boost::json::value>{};
  auto text = read_regular(path);
  if (!text) return common::fail(text.error());
  auto value = common::json::parse(*text);
  if (!value) return common::fail(value.error());
  return std::optional<boost::json::value>(std::move(*value));
}

}  // namespace project_paths
