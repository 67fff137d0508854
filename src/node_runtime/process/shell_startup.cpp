#include "node_runtime/process/shell_startup.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "common/fd.hpp"
#include "node_runtime/process/pty.hpp"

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

// Around the profile files of the terminal's bash and dash (read by our file, whose folder is
// __qvx_dir): a zsh those files start reads our zsh files, which read the user's and put the
// path in front. This is for a profile that ends in "exec zsh -l" (the usual way to use zsh
// where the login shell cannot be changed): without it that zsh would start with the PATH the
// profile left and with QVX_PATH_PREPEND in its environment. Once the files have run without
// that, ZDOTDIR is the user's again (unless they changed it themselves).
constexpr std::string_view kZshHandOver =
    R"(if [ -n "${ZDOTDIR+set}" ]; then QVX_ZDOTDIR=$ZDOTDIR; export QVX_ZDOTDIR; fi
ZDOTDIR=$__qvx_dir/zsh
export ZDOTDIR
)";
constexpr std::string_view kZshTakeBack = R"(if [ "${ZDOTDIR-}" = "$__qvx_dir/zsh" ]; then
  if [ -n "${QVX_ZDOTDIR+set}" ]; then ZDOTDIR=$QVX_ZDOTDIR; else unset ZDOTDIR; fi
fi
unset QVX_ZDOTDIR __qvx_dir
)";

// ENV of an interactive login bash, which starts in posix mode only so that it reads nothing
// but this file. Back in bash's own mode, the file puts back what starting in posix mode
// changed (inherit_errexit on, the defaults of HISTFILE and MAILCHECK: QVX_BASH_DEFAULTS names
// those the environment did not set) and the exported functions bash refused to take in that
// mode (they travel as QVX_BASH_FUNC_NAME_<n> and QVX_BASH_FUNC_BODY_<n>, QVX_BASH_FUNCS of
// them; a bash of their own reads each, as bash reads an exported function, and prints it
// for this one; "builtin" everywhere, since one of them may be named "eval" or "unset"), then
// reads what a login bash reads. The search path follows.
std::string bash_login_head() {
  return R"(# ENV of a login bash, started in posix mode to read this file first.
__qvx_dir=${ENV%/*}
set +o posix
case " ${QVX_BASH_DEFAULTS-} " in *" inherit_errexit "*) shopt -u inherit_errexit ;; esac
case " ${QVX_BASH_DEFAULTS-} " in *" HISTFILE "*) HISTFILE=~/.bash_history ;; esac
case " ${QVX_BASH_DEFAULTS-} " in *" MAILCHECK "*) MAILCHECK=60 ;; esac
unset QVX_BASH_DEFAULTS
if [ -n "${QVX_ENV+set}" ]; then ENV=$QVX_ENV; export ENV; else unset ENV; fi
unset QVX_ENV
if [ -n "${QVX_BASH_FUNCS-}" ]; then
  __qvx_i=1
  while builtin test "$__qvx_i" -le "$QVX_BASH_FUNCS"; do
    __qvx_name=QVX_BASH_FUNC_NAME_$__qvx_i
    __qvx_body=QVX_BASH_FUNC_BODY_$__qvx_i
    __qvx_name=${!__qvx_name} __qvx_body=${!__qvx_body}
    builtin unset "QVX_BASH_FUNC_NAME_$__qvx_i" "QVX_BASH_FUNC_BODY_$__qvx_i"
    if __qvx_body=$(builtin command -p env -u BASH_ENV "BASH_FUNC_${__qvx_name}%%=$__qvx_body" "$BASH" \
        --norc --noprofile -c 'builtin declare -f -- "$1"' bash "$__qvx_name"); then
      builtin eval "$__qvx_body" && builtin declare -fx -- "$__qvx_name"
    fi
    __qvx_i=$((__qvx_i + 1))
  done
  builtin unset __qvx_i __qvx_name __qvx_body
fi
builtin unset QVX_BASH_FUNCS
)" + std::string(kZshHandOver) +
         R"(if [ -e /etc/profile ]; then . /etc/profile; fi
if [ -e ~/.bash_profile ]; then . ~/.bash_profile
elif [ -e ~/.bash_login ]; then . ~/.bash_login
elif [ -e ~/.profile ]; then . ~/.profile
fi
)" + std::string(kZshTakeBack);
}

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

// ENV of an interactive dash started without "-l": what the login shell would have read
// (a file that cannot be read is skipped, an error in one ends that file only), the ENV
// those leave, then the path. The user's ENV is in place while the profile runs.
std::string sh_login_head() {
  return R"(# ENV of the terminal's dash: its login files, then its ENV.
__qvx_dir=${ENV%/*}
if [ -n "${QVX_ENV+set}" ]; then ENV=$QVX_ENV; export ENV; else unset ENV; fi
unset QVX_ENV
)" + std::string(kZshHandOver) +
         R"(if [ -r /etc/profile ]; then command . /etc/profile; fi
if [ -r "${HOME-}/.profile" ]; then command . "${HOME-}/.profile"; fi
)" + std::string(kZshTakeBack) +
         R"(if [ -n "${ENV-}" ] && [ -r "$ENV" ]; then command . "$ENV"; fi
)";
}

// ENV of another interactive POSIX login shell (ksh…), read after its profile: the user's
// ENV, then the path.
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
  files.push_back({"bash_login", bash_login_head() + std::string(kPosixPrepend)});
  std::string bash_env(kBashEnvHead);
  for (std::size_t start = 0; start < kPosixPrepend.size();) {
    const std::size_t end = kPosixPrepend.find('\n', start);
    bash_env += "  ";
    bash_env += kPosixPrepend.substr(start, end - start + 1);
    start = end + 1;
  }
  bash_env += kBashEnvTail;
  files.push_back({"bash_env", std::move(bash_env)});
  files.push_back({"sh_login", sh_login_head() + std::string(kPosixPrepend)});
  files.push_back({"env.sh", std::string(kEnvHead) + std::string(kPosixPrepend)});
  files.push_back({"login.sh", "# Read by a login sh before it runs the command in a new shell.\n" +
                                   std::string(kPosixPrepend)});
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

  // The folder's path goes into ENV, which the shells expand (as in double quotes) before
  // they read the file: it must hold none of the characters that expansion would act on.
  static bool plain(const fs::path& path) {
    const std::string& text = path.native();
    return std::none_of(text.begin(), text.end(), [](char c) {
      return c == '$' || c == '`' || c == '\\' || c == '"' || static_cast<unsigned char>(c) < 0x20;
    });
  }

  bool make() {
    fs::path base;
    const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR");
    std::error_code ec;
    if (runtime_dir != nullptr && runtime_dir[0] == '/' && fs::is_directory(runtime_dir, ec) &&
        ::access(runtime_dir, W_OK | X_OK) == 0 && plain(runtime_dir)) {
      base = runtime_dir;
    } else {
      base = fs::temp_directory_path(ec);
      if (ec || !plain(base)) base = "/tmp";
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

enum class Shell { other, bash, zsh, dash, posix, sh };

// The kind of shell `program` is, by its file name; "sh" and "ash" are told apart later, by
// the file they lead to.
Shell shell_named(const std::string& program) {
  const std::string name = fs::path(program).filename().string();
  if (name == "bash") return Shell::bash;
  if (name == "zsh") return Shell::zsh;
  if (name == "dash") return Shell::dash;
  if (name == "sh" || name == "ash") return Shell::sh;
  static constexpr std::array<std::string_view, 5> kPosix = {"ksh", "ksh93", "mksh", "posh", "yash"};
  for (const auto posix : kPosix) {
    if (name == posix) return Shell::posix;
  }
  return Shell::other;
}

// An "sh" or "ash" found at `found` is dash when the file leads to dash (Debian's), else
// another POSIX shell (a bash there runs as sh: a POSIX shell too).
Shell sh_at(const std::string& found) {
  std::error_code ec;
  const fs::path target = fs::canonical(found, ec);
  return !ec && target.filename() == "dash" ? Shell::dash : Shell::posix;
}

// What a shell's arguments ask for, as far as its start-up goes.
struct Invocation {
  bool understood = true;      // false: an option this code does not know, or a missing argument
  bool login = false;          // "-l", "--login", zsh "-o login"
  bool interactive = false;    // "-i"
  bool command = false;        // "-c": the first operand is the command text
  bool standard_input = false;  // "-s"
  bool profile = true;         // false: bash --noprofile, zsh -f (NO_RCS)
  bool posix = false;          // bash --posix, "-o posix"
  bool privileged = false;     // bash "-p"
  bool no_exec = false;        // "-n"
  std::size_t options_end = 0;  // the first word after the options (a "--" or "-" ending them, or an operand)
  std::size_t operand = 0;     // the first operand; args.size() when there is none
  std::vector<std::size_t> groups;  // the words that are groups of option letters ("-lic", "+x")

  // Whether the shell reads its commands from the terminal (always the case for a shell
  // without a command or script: its input is the terminal).
  bool reads_terminal(std::size_t words) const {
    return interactive || (!command && (operand == words || standard_input));
  }
};

// zsh's option names ignore case, underscores (and hyphens in the long form); "no" in front negates.
std::string zsh_option(std::string_view name) {
  std::string out;
  for (const char c : name) {
    if (c != '_' && c != '-') out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
  }
  return out;
}

void set_named(Shell shell, std::string_view name, bool on, Invocation& call) {
  if (shell == Shell::zsh) {
    const std::string option = zsh_option(name);
    if (option == "login") call.login = on;
    if (option == "nologin") call.login = !on;
    if (option == "rcs") call.profile = on;
    if (option == "norcs") call.profile = !on;
    return;
  }
  if (name == "posix") call.posix = on;
}

void set_letter(Shell shell, char letter, bool on, Invocation& call) {
  switch (letter) {
    case 'l': call.login = on; break;
    case 'i': call.interactive = on; break;
    case 'c': call.command = on; break;
    case 's': call.standard_input = on; break;
    case 'n': call.no_exec = on; break;
    case 'p': if (shell == Shell::bash) call.privileged = on; break;
    case 'f': if (shell == Shell::zsh) call.profile = !on; break;
    default: break;
  }
}

// bash's long options, which come before every other option.
bool bash_long_option(const std::vector<std::string>& args, std::size_t& i, Invocation& call) {
  static constexpr std::array<std::string_view, 9> kPlain = {"--norc", "--noediting", "--restricted", "--verbose",
                                                             "--debug", "--debugger", "--dump-strings",
                                                             "--dump-po-strings", "--wordexp"};
  const std::string& word = args[i];
  if (word == "--login") {
    call.login = true;
  } else if (word == "--noprofile") {
    call.profile = false;
  } else if (word == "--posix") {
    call.posix = true;
  } else if (word == "--rcfile" || word == "--init-file") {
    if (++i == args.size()) return false;
  } else {
    return std::find(kPlain.begin(), kPlain.end(), word) != kPlain.end();
  }
  return true;
}

Invocation parse(Shell shell, const std::vector<std::string>& args) {
  Invocation call;
  std::size_t i = 0;
  const auto refuse = [&call] {
    call.understood = false;
    return call;
  };
  if (shell == Shell::bash) {
    for (; i < args.size() && args[i].starts_with("--") && args[i] != "--"; ++i) {
      if (!bash_long_option(args, i, call)) return refuse();
    }
  }
  for (; i < args.size(); ++i) {
    const std::string& word = args[i];
    if (word == "--" || word == "-") break;
    if (word.size() < 2 || (word[0] != '-' && word[0] != '+')) break;
    if (word.starts_with("--")) {
      // zsh's long form of an option ("--login" is "-o login"); any other is not known here.
      if (shell != Shell::zsh || word.find('=') != std::string::npos || zsh_option(word) == "emulate") return refuse();
      set_named(shell, std::string_view(word).substr(2), true, call);
      continue;
    }
    const bool on = word[0] == '-';
    std::size_t next = i + 1;
    for (std::size_t k = 1; k < word.size(); ++k) {
      const char letter = word[k];
      if (letter == 'o' || (shell == Shell::bash && letter == 'O')) {
        if (next == args.size()) return refuse();
        if (letter == 'o') set_named(shell, args[next], on, call);
        ++next;
      } else {
        set_letter(shell, letter, on, call);
      }
    }
    call.groups.push_back(i);
    i = next - 1;
  }
  call.options_end = i;
  call.operand = i < args.size() && (args[i] == "--" || args[i] == "-") ? i + 1 : i;
  if (call.command && call.operand == args.size()) return refuse();  // "-c" without its text
  return call;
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

// The group of option letters `word` without the letters in `drop`; empty when none is left.
std::string without_letters(const std::string& word, std::string_view drop) {
  std::string kept(1, word[0]);
  for (std::size_t k = 1; k < word.size(); ++k) {
    if (drop.find(word[k]) == std::string_view::npos) kept.push_back(word[k]);
  }
  return kept.size() > 1 ? kept : std::string();
}

bool legal_identifier(std::string_view name) {
  if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
}

// Exported functions that bash in posix mode refuses to take from the environment (a name that
// is no identifier, or that of a special builtin) move to variables the start-up file reads.
void carry_functions(std::map<std::string, std::string>& env) {
  static constexpr std::array<std::string_view, 14> kSpecial = {"break", "continue", "eval", "exec", "exit",
                                                                "export", "readonly", "return", "set", "shift",
                                                                "source", "times", "trap", "unset"};
  constexpr std::string_view kHead = "BASH_FUNC_";
  constexpr std::string_view kTail = "%%";
  std::size_t count = 0;
  for (auto it = env.begin(); it != env.end();) {
    const std::string& key = it->first;
    if (key.size() > kHead.size() + kTail.size() && key.starts_with(kHead) && key.ends_with(kTail)) {
      const std::string name = key.substr(kHead.size(), key.size() - kHead.size() - kTail.size());
      const bool refused =
          !legal_identifier(name) || std::find(kSpecial.begin(), kSpecial.end(), name) != kSpecial.end();
      if (refused && name.find('/') == std::string::npos) {
        ++count;
        std::string body = std::move(it->second);
        it = env.erase(it);
        env.insert_or_assign("QVX_BASH_FUNC_NAME_" + std::to_string(count), name);
        env.insert_or_assign("QVX_BASH_FUNC_BODY_" + std::to_string(count), std::move(body));
        continue;
      }
    }
    ++it;
  }
  if (count > 0) env.insert_or_assign("QVX_BASH_FUNCS", std::to_string(count));
}

// An interactive login bash: "--posix" in front, ENV for our file.
void adapt_interactive_bash(CommandLine& line, std::map<std::string, std::string>& env, const fs::path& folder) {
  line.args.insert(line.args.begin(), "--posix");
  hand_over(env, "ENV", "QVX_ENV", (folder / "bash_login").string());
  std::string defaults;
  const auto bashopts = env.find("BASHOPTS");
  if (bashopts == env.end() || (":" + bashopts->second + ":").find(":inherit_errexit:") == std::string::npos) {
    defaults = "inherit_errexit";
  }
  for (const char* name : {"HISTFILE", "MAILCHECK"}) {
    if (!env.contains(name)) defaults += std::string(defaults.empty() ? "" : " ") + name;
  }
  if (defaults.empty()) {
    env.erase("QVX_BASH_DEFAULTS");
  } else {
    env.insert_or_assign("QVX_BASH_DEFAULTS", defaults);
  }
  carry_functions(env);
}

// A dash that reads the terminal: the same shell without "-l", ENV for our file.
void adapt_interactive_dash(CommandLine& line, std::map<std::string, std::string>& env, const Invocation& call,
                            const fs::path& folder) {
  std::vector<std::string> args;
  for (std::size_t i = 0; i < line.args.size(); ++i) {
    if (std::find(call.groups.begin(), call.groups.end(), i) == call.groups.end()) {
      args.push_back(std::move(line.args[i]));
    } else if (auto kept = without_letters(line.args[i], "l"); !kept.empty()) {
      args.push_back(std::move(kept));
    }
  }
  line.args = std::move(args);
  hand_over(env, "ENV", "QVX_ENV", (folder / "sh_login").string());
}

// A POSIX login shell that runs a command or a script: it runs, after its profile, our file
// and then the same shell again, not as a login shell, with the user's text unchanged. The
// text of "-c" reaches the new shell as it came, as the login shell's first operand after its
// $0 ($1 there), never quoted into the command we give it: quoting makes four bytes of every
// "'", which can take a script the system's own shell runs past the kernel's limit for one
// argument. The login shell's $0 stays what it would have been (the name given after the
// text, else the program as started), so the profile's messages and the new shell's $0 are
// those of a plain login shell.
void adapt_posix_command(CommandLine& line, const Invocation& call, const std::string& found,
                         const fs::path& folder) {
  std::vector<std::string>& args = line.args;
  std::vector<std::string> first;
  std::string again = "exec " + single_quoted(found);
  for (std::size_t i = 0; i < call.options_end; ++i) {
    first.push_back(args[i]);
    if (std::find(call.groups.begin(), call.groups.end(), i) == call.groups.end()) {
      again += " " + single_quoted(args[i]);
    } else if (const auto kept = without_letters(args[i], "lc"); !kept.empty()) {
      again += " " + single_quoted(kept);
    }
  }
  const std::string file = single_quoted((folder / "login.sh").string());
  const std::string read_ours = "if [ -r " + file + " ]; then . " + file + "; fi; ";
  if (!call.command) {
    first.push_back("-c");
    first.push_back(read_ours + again + " -- \"$0\" \"$@\"");
    for (std::size_t i = call.operand; i < args.size(); ++i) first.push_back(std::move(args[i]));
    line.args = std::move(first);
    return;
  }
  // "set +a": under -a the variable would go to the new shell too (which gets -a again from
  // its own options).
  first.push_back(read_ours + "set +a; __qvx_script=$1; shift; " + again +
                  " -c -- \"$__qvx_script\" \"$0\" \"$@\"");
  const std::size_t name = call.operand + 1;
  first.push_back(name < args.size() ? args[name] : line.program);
  first.push_back(std::move(args[call.operand]));
  for (std::size_t i = name + 1; i < args.size(); ++i) first.push_back(std::move(args[i]));
  line.args = std::move(first);
}

bool bash_in_posix_mode(const Invocation& call, const std::map<std::string, std::string>& env) {
  if (call.posix || env.contains("POSIXLY_CORRECT")) return true;
  const auto options = env.find("SHELLOPTS");
  return options != env.end() && (":" + options->second + ":").find(":posix:") != std::string::npos;
}

}  // namespace

std::optional<fs::path> shell_startup_folder() {
  static Folder folder;
  return folder.get();
}

void keep_search_path(CommandLine& line, std::map<std::string, std::string>& env, const fs::path& cwd) {
  const auto path = env.find("PATH");
  if (path == env.end() || path->second.empty()) return;
  const std::string search_path = path->second;
  Shell shell = shell_named(line.program);
  if (shell == Shell::other) return;
  const auto found = find_program(line.program, search_path, cwd);
  if (!found) return;
  if (shell == Shell::sh) shell = sh_at(*found);
  const Invocation call = parse(shell, line.args);
  if (!call.understood || !call.login || !call.profile || call.no_exec) return;
  if (shell == Shell::bash && (call.privileged || bash_in_posix_mode(call, env))) return;
  const auto folder = shell_startup_folder();
  if (!folder) return;

  const bool interactive = call.reads_terminal(line.args.size());
  switch (shell) {
    case Shell::bash:
      if (interactive) {
        adapt_interactive_bash(line, env, *folder);
      } else {
        hand_over(env, "BASH_ENV", "QVX_BASH_ENV", (*folder / "bash_env").string());
      }
      break;
    case Shell::zsh:
      hand_over(env, "ZDOTDIR", "QVX_ZDOTDIR", (*folder / "zsh").string());
      break;
    case Shell::dash:
      if (interactive) {
        adapt_interactive_dash(line, env, call, *folder);
      } else {
        adapt_posix_command(line, call, *found, *folder);
      }
      break;
    case Shell::posix:
      if (interactive) {
        hand_over(env, "ENV", "QVX_ENV", (*folder / "env.sh").string());
      } else {
        adapt_posix_command(line, call, *found, *folder);
      }
      break;
    case Shell::other:
    case Shell::sh:
      return;
  }
  env.insert_or_assign(std::string(kPrepend), search_path);
}

}  // namespace node_runtime::process
