// Makes a GUI test binary run under its own X server and session bus: before main(), a
// process that was not started that way re-executes itself through tests/gui-run.sh.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace qvx_test_gui {

inline bool wrap_self() {
  if (std::getenv("QVX_GUI_WRAPPED") != nullptr) return false;
  setenv("QVX_GUI_WRAPPED", "1", 1);
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args{QVX_SOURCE_DIR "/tests/gui-run.sh"};
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return false;
  args.emplace_back(self, static_cast<std::size_t>(n));
  std::size_t start = raw.find('\0');
  while (start != std::string::npos && start + 1 < raw.size()) {
    const std::size_t end = raw.find('\0', start + 1);
    args.push_back(raw.substr(start + 1, end - start - 1));
    start = end;
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  execv(argv[0], argv.data());
  return false;
}

inline const bool wrapped = wrap_self();

}  // namespace qvx_test_gui
