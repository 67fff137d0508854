// Whether a dialog can be laid out without aborting the process.
//
// Laying out text makes the toolkit's font layer start threads of its own (one per new
// combination of font, weight and script it has to match, briefly, several at once), and it
// aborts the whole process when the system refuses one (the task limit reached, memory
// exhausted). Warming those threads up once is not enough: the next dialog's text may need a
// combination not seen before. So every dialog first checks that kLayoutThreads threads can
// run at once, and is not shown when they cannot.
#pragma once

#include <cstddef>

#include "common/result.hpp"

namespace desktop::gtk {

inline constexpr std::size_t kLayoutThreads = 8;

// Starts kLayoutThreads threads at once and ends them again. Fails with
// common::thread_error()'s text when the system refuses one. Any thread; blocks it for as long
// as the threads take to start and end.
common::Status layout_threads();

}  // namespace desktop::gtk
