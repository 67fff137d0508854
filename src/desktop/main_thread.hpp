// The main thread: the only thread that touches GTK and WebKit.
//
// The GUI backend installs a dispatcher (one that queues a function on the main loop) when its
// loop starts, which marks that thread as the main thread, and removes it when the loop has
// ended. Work for the main thread runs there or not at all: while no loop runs (before it
// starts, after it has ended, and in unit tests that install no dispatcher) work handed over
// from another thread is dropped, never run on the calling thread. Tests that need the work to
// run install a dispatcher of their own (tests/support/main_thread.hpp).
#pragma once

#include <cstdint>
#include <functional>

namespace desktop {

using Dispatcher = std::function<void(std::function<void()>)>;

// The loop runs: installs `dispatcher` and marks the calling thread as the main thread.
void install_main_dispatcher(Dispatcher dispatcher);
// The loop has ended: removes the dispatcher and the main thread's mark. Work that was queued
// but has not run yet is dropped; the `dropped` callbacks of on_main_or_else() and
// on_loop_end() run now, on the calling thread. Call it on the main thread.
void remove_main_dispatcher();

// Whether the calling thread runs the main loop (false once the loop has ended).
bool is_main_thread();

// Runs f on the main thread: at once when called there, else queued in call order. Dropped
// when no loop runs (also on the main thread once its loop has ended) or the loop ends before
// f's turn. Never waits.
void on_main(std::function<void()> f);

// Like on_main, but exactly one of the two functions runs: `work` on the main thread, or,
// when `work` is dropped, `dropped` (at once on the calling thread when no loop runs; on the
// main thread from remove_main_dispatcher() when the loop ends with `work` still queued).
// `dropped` may be empty.
void on_main_or_else(std::function<void()> work, std::function<void()> dropped);

// For main-thread work that finishes in a later callback (a dialog waiting for its answer):
// runs `dropped` once when the loop ends, unless forget_loop_end() with the returned id came
// first. When no loop runs, `dropped` runs at once and the id is 0. Any thread.
std::uint64_t on_loop_end(std::function<void()> dropped);
// It is not an error if `id` already ran, was forgotten, or is 0.
void forget_loop_end(std::uint64_t id);

}  // namespace desktop
