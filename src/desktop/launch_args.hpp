// What the shell reads from a command line (its own or a later launch's).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace desktop {

struct LaunchArgs {
  // "--open-devtools" appeared as a whole argument.
  bool open_devtools = false;
  // Arguments that are URLs of the deep-link scheme, in order.
  std::vector<std::string> deep_links;
};

// `argv` includes the program name, which is skipped. A deep link is an argument that reads
// as a URL by browser rules (common::url::parse) whose scheme equals `scheme` without regard
// to case; it is kept as given.
LaunchArgs parse_launch_args(const std::vector<std::string>& argv, std::string_view scheme);

}  // namespace desktop
