// A group of the pids controller, made for one test and removed again once its tasks are gone
// (header-only; include by path): a child of the cgroup v2 root where the unified hierarchy has
// the controller, else of the cgroup v1 hierarchy that carries it. Making one needs root;
// elsewhere make() answers null with the reason, and the caller skips.
#pragma once

#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "time_scale.hpp"

namespace test_support {

class PidsGroup {
 public:
  // The new group; null, with the reason in `why`, where none can be made here.
  static std::unique_ptr<PidsGroup> make(std::string& why) {
    namespace fs = std::filesystem;
    // mountinfo: "<id> <parent> <dev> <root> <mount point> <options> [<tags>] - <type> <source>
    // <super options>".
    std::istringstream mounts(read("/proc/self/mountinfo"));
    std::optional<fs::path> v2, v1;
    for (std::string line; std::getline(mounts, line);) {
      std::istringstream fields(line);
      std::vector<std::string> parts;
      for (std::string part; fields >> part;) parts.push_back(part);
      std::size_t dash = 5;
      while (dash < parts.size() && parts[dash] != "-") ++dash;
      if (dash + 3 >= parts.size()) continue;
      const fs::path mount = parts[4];
      const std::string& type = parts[dash + 1];
      const std::string options = "," + parts[dash + 3] + ",";
      if (type == "cgroup2" && !v2) {
        std::istringstream controllers(read(mount / "cgroup.controllers"));
        for (std::string name; controllers >> name;) {
          if (name == "pids") v2 = mount;
        }
      } else if (type == "cgroup" && !v1 && options.find(",pids,") != std::string::npos) {
        v1 = mount;
      }
    }
    if (!v2 && !v1) {
      why = "no cgroup hierarchy with the pids controller is mounted here";
      return nullptr;
    }
    const fs::path parent = v2 ? *v2 : *v1;
    // Controllers are given to the children of a v2 group through its subtree_control.
    if (v2) write(parent / "cgroup.subtree_control", "+pids");
    static int made = 0;
    const fs::path dir =
        parent / ("qvx-test-" + std::to_string(::getpid()) + "-" + std::to_string(++made));
    if (::mkdir(dir.c_str(), 0755) != 0) {
      why = "a cgroup cannot be made in " + parent.string() + ": " + ::strerror(errno);
      return nullptr;
    }
    auto group = std::unique_ptr<PidsGroup>(new PidsGroup(dir));
    if (!fs::exists(dir / "pids.max")) {
      why = "the pids controller is not enabled for the groups of " + parent.string();
      return nullptr;
    }
    return group;
  }

  ~PidsGroup() {
    wait_until([&] { return ::rmdir(dir_.c_str()) == 0 || errno != EBUSY; },
               std::chrono::seconds(20));
  }
  PidsGroup(const PidsGroup&) = delete;
  PidsGroup& operator=(const PidsGroup&) = delete;

  // Moves the process `pid` (all its threads) into the group.
  bool add(pid_t pid) { return write(dir_ / "cgroup.procs", std::to_string(pid)); }
  // The tasks of the group now.
  std::size_t current() const { return std::stoul(read(dir_ / "pids.current")); }
  // At most `tasks` tasks from now on (fork and thread creation fail beyond).
  bool limit(std::size_t tasks) { return write(dir_ / "pids.max", std::to_string(tasks)); }
  bool unlimit() { return write(dir_ / "pids.max", "max"); }

 private:
  explicit PidsGroup(std::filesystem::path dir) : dir_(std::move(dir)) {}
  static std::string read(const std::filesystem::path& file) {
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static bool write(const std::filesystem::path& file, const std::string& text) {
    std::ofstream out(file);
    out << text;
    out.close();
    return static_cast<bool>(out);
  }
  std::filesystem::path dir_;
};

}  // namespace test_support
