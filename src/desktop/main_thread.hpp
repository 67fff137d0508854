// The main thread: the only thread that touches GTK and WebKit.
//
// The GUI backend installs a dispatcher (one that queues a function on the main loop) and
// marks the thread that runs the loop. Without a dispatcher (unit tests) functions run on the
// calling thread at once.
#pragma once

#include <functional>

namespace desktop {

using Dispatcher = std::function<void(std::function<void()>)>;

// Installs `dispatcher` and marks the calling thread as the main thread.
void install_main_dispatcher(Dispatcher dispatcher);
// Removes the dispatcher (the loop has ended); later on_main calls run at once.
void remove_main_dispatcher();

bool is_main_thread();

// Runs f on the main thread: at once when already there, else queued. Never waits.
void on_main(std::function<void()> f);

// Like on_main, but for work that must never run off the main thread (GTK/WebKit calls):
// once the loop has ended, work from other threads is dropped instead of run in place.
void on_main_or_drop(std::function<void()> f);

}  // namespace desktop
