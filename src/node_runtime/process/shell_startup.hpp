// Shell start-up: the search path of a terminal process survives a login shell's profile.
//
// A login shell reads /etc/profile and the user's profile files before it runs anything, and
// those often set PATH outright (Debian's /etc/profile does), which drops the session's
// tools, Node.js and Python folders and the project's .venv/bin and node_modules/.bin that
// the child's PATH starts with. keep_search_path() adapts the start of such a shell so that,
// once those files have run, PATH begins with the entries the child was given, in their
// order, followed by every other entry the files left in it (no entry twice).
//
// A shell is recognised by its file name (bash, zsh, dash; sh and ash by the file they lead
// to; ksh, ksh93, mksh, posh, yash as other POSIX shells) and is a login shell by its own
// options, however written: "-l" alone or in a group ("-lc", "-lic"), "--login" (bash, zsh),
// "-o login" (zsh). Options that keep the profile from being read (bash --noprofile or posix
// mode, zsh -f), "-n", and options this code does not know leave the line as it is.
//
// The entries travel in the environment variable QVX_PATH_PREPEND and are put in front by
// small start-up files this process writes once into a private folder (mode 0700, removed at
// exit). Each of them runs where the shell would have run its own files, and cleans up after
// itself: the shell's children inherit none of our variables.
//
//   bash, interactive         "--posix" goes first and ENV names our file: a login bash in
//                             posix mode reads nothing but ENV. The file turns posix mode off
//                             again (and puts back what starting in it changed), reads
//                             /etc/profile and the first of ~/.bash_profile, ~/.bash_login,
//                             ~/.profile, then the search path. The shell stays a login shell
//                             ("shopt login_shell", "logout", ~/.bash_logout).
//   bash, command or script   BASH_ENV, which a non-interactive login bash reads after its
//                             profile; the user's BASH_ENV is read in its place
//   zsh                       ZDOTDIR: its .zshenv, .zprofile, .zshrc and .zlogin read the
//                             user's (from the user's ZDOTDIR, or home), and the last one the
//                             shell reads puts the search path in front
//   dash, interactive         "-l" is dropped and ENV names our file, which reads
//                             /etc/profile and ~/.profile as the login shell would, then the
//                             ENV they leave (a ~/.profile may set it), then the search path
//                             (a login dash differs from another in nothing but these files)
//   other POSIX, interactive  ENV, read after the profile; the user's ENV is read from it
//   dash and other POSIX,     the login shell runs a short command instead of the script: our
//   command or script         file, then exec of the same shell, not a login one, with the
//                             same options and the user's script text, $0 and arguments as
//                             they were (the new shell keeps what the profile exported)
//
// While the terminal's bash or dash reads the profile files, ZDOTDIR names our zsh files, so
// that a profile ending in "exec zsh -l" gives a zsh set up as the terminal's zsh would be.
// The script text of "-c" is never quoted into our command: it travels as an operand of its
// own, so a script the shell takes as it is still fits into one argument.
//
// Other shells (fish, csh…) do not reset PATH in their start-up and are left as they are.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "node_runtime/process/host.hpp"

namespace node_runtime::process {

// Adapts `line` and `env` (the child's environment, whose "PATH" is the search path; `cwd`
// is the child's working directory, where a relative PATH entry starts) when `line` starts a
// login shell that reads profile files. Anything else, a program that is not found, or a
// start-up folder that cannot be written, leaves both unchanged.
void keep_search_path(CommandLine& line, std::map<std::string, std::string>& env, const std::filesystem::path& cwd);

// The folder holding the start-up files, written on first use (and again should someone have
// removed them); nullopt when it cannot be made.
std::optional<std::filesystem::path> shell_startup_folder();

}  // namespace node_runtime::process
