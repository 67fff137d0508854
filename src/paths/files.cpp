#include "paths/files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "common/json.hpp"

namespace files {
namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now and reports the result.
  int close() { return ::close(std::exchange(fd_, -1)); }

 private:
  int fd_;
};

common::Status sync_data(int fd) {
  while (::fdatasync(fd) != 0) {
    if (errno != EINTR) return common::fail(common::last_os_error());
  }
  return {};
}

}  // namespace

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

}  // namespace files
