// Where Python interpreters are looked for, and where npm and npx lie beside a Node.js.
//
// Neither function checks that a listed interpreter exists or runs; both keep no state and
// may be called from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace local_environment {

// The Python places, in priority order: the runtimes installed under `runtime_dir`
// ("python/bin/python3", "python-env/bin/python3", then every "python-*" entry's
// "bin/python3" in listing order), "python3" and "python" in every absolute entry of $PATH,
// "/usr/local/bin/python3" and "/usr/bin/python3", and, when the home directory is known,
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

}  // namespace local_environment
