// Where Node.js and Python are looked for on this machine, and where npm and npx lie beside
// a Node.js.
//
// No function checks that a listed executable exists or runs; they keep no state and may be
// called from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace host_environment {

// The Node.js executables to try, in priority order, repeats kept: "node" in every absolute
// entry of $PATH; "/usr/local/bin/node" and "/usr/bin/node"; when the home directory is
// known, the version managers' current selections (volta, fnm, nvm, asdf) and every version
// they installed (newest name first by byte order within each manager); then every entry of
// `node_runtime_dir` ("<entry>/node", "<entry>/bin/node", in listing order). Relative $PATH
// entries are not used.
std::vector<std::filesystem::path> node_candidates(const std::filesystem::path& node_runtime_dir);

// A file of this name in a folder of the runtime directory marks a Python environment that is
// still being made (or whose making was interrupted): it is no runtime yet.
inline constexpr std::string_view kUnfinishedMark = ".quorvane-unfinished";

// Whether `folder` holds kUnfinishedMark.
bool unfinished(const std::filesystem::path& folder);

// The Python places, in priority order: the runtimes installed under `runtime_dir`
// ("python/bin/python3", "python-env/bin/python3", then every "python-*" entry's
// "bin/python3" in listing order, but for entries that are unfinished()), "python3" and
// "python" in every absolute entry of $PATH, "/usr/local/bin/python3" and
// "/usr/bin/python3", and, when the home directory is known,
// pyenv's and asdf's shims and the "bin/python3" of every version they installed.
// Relative $PATH entries are not used. An unreadable directory contributes nothing.
std::vector<std::filesystem::path> python_candidates(const std::filesystem::path& runtime_dir);

// The entry script of `tool` ("npm" or "npx") for the Node.js executable `node`: the first
// regular file "<tool>-cli.js" in "node_modules/npm/bin", "../lib/node_modules/npm/bin" or
// "../share/nodejs/npm/bin" beside the executable, trying the path as given first and then
// its canonical form. The result is not normalised (".." stays in it). nullopt when there is
// none.
std::optional<std::filesystem::path> npm_cli(const std::filesystem::path& node,
                                             std::string_view tool);

}  // namespace host_environment
