// Shell start-up: the search path of a terminal process survives a login shell's profile.
//
// A login shell reads /etc/profile and the user's profile files before it runs anything, and
// those often set PATH outright (Debian's /etc/profile does), which drops the session's
// tools, Node.js and Python folders and the project's .venv/bin and node_modules/.bin that
// the child's PATH starts with. keep_search_path() rewrites the start of such a shell so
// that, once those files have run, PATH begins with the entries the child was given, in
// their order, followed by every other entry the files left in it (no entry twice).
//
// The entries travel in the environment variable QVX_PATH_PREPEND and are put in front by
// small start-up files this process writes once into a private folder (mode 0700, removed
// at exit). Each of them runs the user's own files first, exactly where the shell would have,
// and cleans up after itself, so the shell's children inherit no trace of it:
//
//   bash, interactive ("-l", "-i")   --rcfile <bashrc> -i: /etc/bash.bashrc (read by bash
//                                    itself), then what a login bash reads (/etc/profile,
//                                    then the first of ~/.bash_profile, ~/.bash_login,
//                                    ~/.profile), then the search path
//   bash "-lc"                       BASH_ENV, which a non-interactive login bash reads after
//                                    its profile; the user's BASH_ENV is read in its place
//   zsh, both ways                   ZDOTDIR: its .zshenv, .zprofile, .zshrc and .zlogin read
//                                    the user's (from the user's ZDOTDIR, or home), and the
//                                    last one the shell reads puts the search path in front
//                                    and gives ZDOTDIR back
//   sh, dash, ksh…, interactive      ENV, read after the profile; the user's ENV is read from it
//   sh, dash, ksh… "-lc"             a first line of the script that reads the start-up file
//                                    (such a shell reads nothing after its profile)
//
// Other shells (fish, csh…) do not reset PATH in their start-up and are left as they are.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "node_runtime/process/host.hpp"

namespace node_runtime::process {

// Adapts `line` and `env` (the child's environment, whose "PATH" is the search path) when
// `line` starts a login shell: the user's shell with "-l", "-i" when `login_terminal` is
// true, or a shell with exactly the arguments "-lc" and a script. Anything else, or a start-up
// folder that cannot be written, leaves both unchanged.
void keep_search_path(CommandLine& line, std::map<std::string, std::string>& env, bool login_terminal);

// The folder holding the start-up files, written on first use (and again should someone have
// removed them); nullopt when it cannot be made.
std::optional<std::filesystem::path> shell_startup_folder();

}  // namespace node_runtime::process
