/*
 * Derives the application folder from the kernel's link to the running binary.
 */
#include "paths/bundled_tools.hpp"

namespace paths::bundled_tools {

common::Result<std::filesystem::path> directory() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return common::fail(common::err(ec));
  const auto parent = exe.parent_path();
  // A root path is its own parent, hence the second test.
  if (parent.empty() || parent == exe) return common::fail("Missing application directory");
  return parent;
}

}  // namespace paths::bundled_tools
