// The graphics driver's disk shader cache, kept away from a disk that can fill.
//
// Mesa (the OpenGL of the desktop's drivers and of the software renderer) keeps its shader
// cache under the XDG cache folder, with an index file that it maps into memory. The Mesa of
// Debian 12 makes that index with holes; once the disk is full, the first touch of a page of
// it that was never written stops the process with SIGBUS. The web view draws through it in
// its own processes, so on a full HOME the web process died at the next shader it had not seen
// yet and the window stayed blank. Without the disk cache the driver compiles the few dozen
// shaders of the page anew in each run.
#pragma once

#include <string_view>

namespace desktop::shader_cache {

inline constexpr std::string_view kDisableVariable = "MESA_SHADER_CACHE_DISABLE";

// Whether `name` is a variable by which a user chooses how Mesa's disk cache works: a name
// that starts with "MESA_SHADER_CACHE_", "MESA_GLSL_CACHE_" or "MESA_DISK_CACHE_".
bool user_choice(std::string_view name);

// Turns Mesa's disk shader cache off for this process and every process it starts (the web
// view's processes, and also the programs the user runs from it) by setting kDisableVariable
// to "true", unless the environment already holds a variable of user_choice: the user's own
// choice is left as it is. True when it set the variable. Uses setenv: call it in main before
// any other thread runs.
bool keep_off_disk();

}  // namespace desktop::shader_cache
