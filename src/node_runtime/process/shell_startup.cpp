#include "node_runtime/process/shell_startup.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "common/fd.hpp"

namespace node_runtime::process {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPrepend = "QVX_PATH_PREPEND";

// POSIX sh: QVX_PATH_PREPEND, then the current PATH, without empty entries and without any
// entry twice (the first stays); then the variable is gone. Runs at the top level so that
// nothing of it is left behind but PATH.
constexpr std::string_view kPosixPrepend = R"(if [ -n "${QVX_PATH_PREPEND-}" ]; then
  __qvx_left=$QVX_PATH_PREPEND:${PATH-}
  __qvx_path=
  while [ -n "$__qvx_left" ]; do
    case $__qvx_left in
      *:*) __qvx_entry=${__qvx_left%%:*}; __qvx_left=${__qvx_left#*:} ;;
      *) __qvx_entry=$__qvx_left; __qvx_left= ;;
    esac
    case :$__qvx_path: in
      *":$__qvx_entry:"*) ;;
      *) if [ -n "$__qvx_entry" ]; then __qvx_path=${__qvx_path:+$__qvx_path:}$__qvx_entry; fi ;;
    esac
  done
  PATH=$__qvx_path
  export PATH
  unset __qvx_left __qvx_path __qvx_entry
fi
unset QVX_PATH_PREPEND
)";

// Interactive bash, started with --rcfile: the files a login bash reads, then the path.
constexpr std::string_view kBashrcHead = R"(# The terminal's bash: the start-up of a login shell, then the session's search path.
if [ -r /etc/profile ]; then . /etc/profile; fi
if [ -r ~/.bash_profile ]; then . ~/.bash_profile
elif [ -r ~/.bash_login ]; then . ~/.bash_login
elif [ -r ~/.profile ]; then . ~/.profile
fi
)";

// BASH_ENV of "bash -lc": the login shell itself reads the user's BASH_ENV, gives it back and
// puts the path in front; a bash that its profile starts meanwhile only reads the user's.
constexpr std::string_view kBashEnvHead = R"(# BASH_ENV of a login bash started for a command.
if shopt -q login_shell 2>/dev/null; then
  if [ -n "${QVX_BASH_ENV-}" ]; then BASH_ENV=$QVX_BASH_ENV; export BASH_ENV; else unset BASH_ENV; fi
  unset QVX_BASH_ENV
  if [ -n "${BASH_ENV-}" ] && [ -r "$BASH_ENV" ]; then . "$BASH_ENV"; fi
)";
constexpr std::string_view kBashEnvTail = R"(elif [ -n "${QVX_BASH_ENV-}" ] && [ -r "$QVX_BASH_ENV" ]; then
  . "$QVX_BASH_ENV"
fi
)";

// ENV of an interactive sh, dash or ksh: the user's ENV, then the path.
constexpr std::string_view kEnvHead = R"(# ENV of the terminal's shell.
if [ -n "${QVX_ENV-}" ]; then ENV=$QVX_ENV; export ENV; else unset ENV; fi
unset QVX_ENV
if [ -n "${ENV-}" ] && [ -r "$ENV" ]; then . "$ENV"; fi
)";

// zsh: the last start-up file the shell reads gives ZDOTDIR back and puts the path in front.
constexpr std::string_view kZshFinish = R"(  if [[ -n ${QVX_ZDOTDIR-} ]]; then export ZDOTDIR=$QVX_ZDOTDIR; else unset ZDOTDIR; fi
  if [[ -n ${QVX_PATH_PREPEND-} ]]; then
    () { emulate -L zsh; local -aU __qvx_path; __qvx_path=(${(s.:.)QVX_PATH_PREPEND} $path); path=($__qvx_path) }
  fi
  unset QVX_ZDOTDIR QVX_PATH_PREPEND
)";

// One of zsh's start-up files: the user's file of the same name, read with the user's ZDOTDIR
// (which that file may change; the change carries on to the next file), then either the
// finish (when `last` holds) or our folder again as ZDOTDIR for the next file.
std::string zsh_file(std::string_view name, std::string_view last) {
  std::string text = "# zsh start-up of the terminal: the user's " + std::string(name) + ".\n";
  text += "__qvx_zdotdir=$ZDOTDIR\n";
  text += "if [[ -n ${QVX_ZDOTDIR-} ]]; then ZDOTDIR=$QVX_ZDOTDIR; else unset ZDOTDIR; fi\n";
  text += "if [[ -r ${ZDOTDIR:-$HOME}/" + std::string(name) + " ]]; then source \"${ZDOTDIR:-$HOME}/" +
          std::string(name) + "\"; fi\n";
  text += "QVX_ZDOTDIR=${ZDOTDIR-}\n";
  text += "if " + std::string(last) + "; then\n  unset __qvx_zdotdir\n";
  text += kZshFinish;
  text += "else\n  ZDOTDIR=$__qvx_zdotdir\n  unset __qvx_zdotdir\nfi\n";
  return text;
}

struct StartupFile {
  const char* name;
  std::string text;
};

std::vector<StartupFile> startup_files() {
  std::vector<StartupFile> files;
  files.push_back({"bashrc", std::string(kBashrcHead) + std::string(kPosixPrepend)});
  std::string bash_env(kBashEnvHead);
  for (std::size_t start = 0; start < kPosixPrepend.size();) {
    const std::size_t end = kPosixPrepend.find('\n', start);
    bash_env += "  ";
    bash_env += kPosixPrepend.substr(start, end - start + 1);
    start = end + 1;
  }
  bash_env += kBashEnvTail;
  files.push_back({"bash_env", std::move(bash_env)});
  files.push_back({"env.sh", std::string(kEnvHead) + std::string(kPosixPrepend)});
  files.push_back({"login.sh", "# Read first by a login sh started for a command.\n" + std::string(kPosixPrepend)});
  files.push_back({"zsh/.zshenv", zsh_file(".zshenv", "[[ ! -o login && ! -o interactive ]]")});
  files.push_back({"zsh/.zprofile", zsh_file(".zprofile", "false")});
  files.push_back({"zsh/.zshrc", zsh_file(".zshrc", "[[ ! -o login ]]")});
  files.push_back({"zsh/.zlogin", zsh_file(".zlogin", "true")});
  return files;
}

bool write_new(const fs::path& path, std::string_view text) {
  common::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return false;
  return common::write_all(fd.get(), text).has_value();
}

// The private folder, made on first use and removed when the process exits.
class Folder {
 public:
  ~Folder() {
    if (dir_.empty()) return;
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  std::optional<fs::path> get() {
    std::lock_guard lock(mutex_);
    if (!dir_.empty() && complete()) return dir_;
    std::error_code ec;
    if (!dir_.empty() && !fs::is_directory(dir_, ec)) dir_.clear();  // a cleaner took the folder
    if (dir_.empty() && !make()) return std::nullopt;
    if (!fill()) return std::nullopt;
    return dir_;
  }

 private:
  bool complete() const {
    struct stat st {};
    for (const auto& file : files_) {
      if (::lstat((dir_ / file.name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    }
    return true;
  }

  bool make() {
    fs::path base;
    const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR");
    std::error_code ec;
    if (runtime_dir != nullptr && runtime_dir[0] == '/' && fs::is_directory(runtime_dir, ec) &&
        ::access(runtime_dir, W_OK | X_OK) == 0) {
      base = runtime_dir;
    } else {
      base = fs::temp_directory_path(ec);
      if (ec) return false;
    }
    std::string pattern = (base / "qvx-shell-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return false;
    dir_ = pattern;
    return true;
  }

  // (Re)writes every file; a file someone removed or replaced is written anew.
  bool fill() {
    std::error_code ec;
    if (!fs::is_directory(dir_ / "zsh", ec) && ::mkdir((dir_ / "zsh").c_str(), 0700) != 0 && errno != EEXIST) {
      return false;
    }
    for (const auto& file : files_) {
      const fs::path path = dir_ / file.name;
      fs::remove(path, ec);
      if (!write_new(path, file.text)) return false;
    }
    return true;
  }

  std::mutex mutex_;
  fs::path dir_;
  const std::vector<StartupFile> files_ = startup_files();
};

enum class Shell { other, bash, zsh, posix };

Shell shell_of(const std::string& program) {
  const std::string name = fs::path(program).filename().string();
  if (name == "bash") return Shell::bash;
  if (name == "zsh") return Shell::zsh;
  static constexpr std::array<std::string_view, 8> kPosix = {"sh", "dash", "ash", "ksh", "ksh93", "mksh", "posh",
                                                             "yash"};
  for (const auto posix : kPosix) {
    if (name == posix) return Shell::posix;
  }
  return Shell::other;
}

// Hands the user's value of `name` (when it has one) over in `saved` and sets `name` to ours.
void hand_over(std::map<std::string, std::string>& env, const std::string& name, const std::string& saved,
               std::string ours) {
  const auto found = env.find(name);
  if (found != env.end() && !found->second.empty()) {
    env.insert_or_assign(saved, found->second);
  } else {
    env.erase(saved);
  }
  env.insert_or_assign(name, std::move(ours));
}

std::string single_quoted(std::string_view text) {
  std::string quoted = "'";
  for (const char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted.push_back(c);
    }
  }
  quoted.push_back('\'');
  return quoted;
}

}  // namespace

std::optional<fs::path> shell_startup_folder() {
  static Folder folder;
  return folder.get();
}

void keep_search_path(CommandLine& line, std::map<std::string, std::string>& env, bool login_terminal) {
  const Shell shell = shell_of(line.program);
  if (shell == Shell::other) return;
  const bool login_command = !login_terminal && line.args.size() == 2 && line.args[0] == "-lc";
  if (!login_terminal && !login_command) return;
  const auto path = env.find("PATH");
  if (path == env.end() || path->second.empty()) return;
  const auto folder = shell_startup_folder();
  if (!folder) return;

  env.insert_or_assign(std::string(kPrepend), path->second);
  switch (shell) {
    case Shell::bash:
      if (login_terminal) {
        line.args = {"--rcfile", (*folder / "bashrc").string(), "-i"};
      } else {
        hand_over(env, "BASH_ENV", "QVX_BASH_ENV", (*folder / "bash_env").string());
      }
      break;
    case Shell::zsh:
      hand_over(env, "ZDOTDIR", "QVX_ZDOTDIR", (*folder / "zsh").string());
      break;
    case Shell::posix:
      if (login_terminal) {
        hand_over(env, "ENV", "QVX_ENV", (*folder / "env.sh").string());
      } else {
        const std::string file = single_quoted((*folder / "login.sh").string());
        line.args[1] = "if [ -r " + file + " ]; then . " + file + "; fi\n" + line.args[1];
      }
      break;
    case Shell::other:
      break;
  }
}

}  // namespace node_runtime::process
