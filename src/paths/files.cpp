#include "paths/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/fd.hpp"
#include "common/json.hpp"

namespace paths::files {
namespace {

using common::Fd;

common::Status sync_data(int fd) {
  while (::fdatasync(fd) != 0) {
    if (errno != EINTR) return common::fail(common::last_os_error());
  }
  return {};
}

// The bytes of a regular file. Opening never blocks (a FIFO or device fails instead of
// waiting for a writer).
common::Result<std::string> read_regular(const std::filesystem::path& path) {
  Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!file) return common::fail(common::last_os_error());
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return common::fail(common::last_os_error());
  if (S_ISDIR(st.st_mode)) return common::fail(common::os_error(EISDIR));
  if (!S_ISREG(st.st_mode)) return common::fail(common::os_error(EINVAL));
  std::string out;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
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

common::Result<std::optional<boost::json::value>> read_json(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::optional<boost::json::value>{};
  auto text = read_regular(path);
  if (!text) return common::fail(text.error());
  auto value = common::json::parse(*text);
  if (!value) return common::fail(value.error());
  return std::optional<boost::json::value>(std::move(*value));
}

std::string err(const std::error_code& ec) { return common::err(ec); }

std::filesystem::path temporary_path(const std::filesystem::path& target) {
  auto tmp = target;
  if (target.has_extension()) {
    tmp.replace_extension("json.tmp");
  } else {
    tmp += ".json.tmp";
  }
  return tmp;
}

common::Status write_json(const std::filesystem::path& target, const boost::json::value& value) {
  const auto parent = target.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return common::fail(err(ec));
  }
  const auto tmp = temporary_path(target);
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (fd.get() < 0) return common::fail(common::last_os_error());
  const std::string bytes = common::json::write(value);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return common::fail(common::last_os_error());
    }
    done += static_cast<std::size_t>(n);
  }
  if (auto s = sync_data(fd.get()); !s) return s;
  if (fd.close() != 0) return common::fail(common::last_os_error());
  if (::rename(tmp.c_str(), target.c_str()) != 0) return common::fail(common::last_os_error());
  if (!parent.empty()) {
    Fd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) return common::fail(common::last_os_error());
    if (auto s = sync_data(dir.get()); !s) return s;
  }
  return {};
}

common::Status publish_new(const std::filesystem::path& source,
                           const std::filesystem::path& target) {
  if (::link(source.c_str(), target.c_str()) != 0) return common::fail(common::last_os_error());
  if (::unlink(source.c_str()) != 0) return common::fail(common::last_os_error());
  return {};
}

}  // namespace paths::files
