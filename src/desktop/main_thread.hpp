// The main thread: the only thread that touches GTK and WebKit.
//
// The GUI backend installs a dispatcher (one that queues a function on the main loop) and
// marks the thread that runs the loop. Without a dispatcher (unit tests) functions run on the
// calling thread at once.
#pragma once

#include <functional>
#include <future>
#include <type_traits>
#include <utility>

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

// Queues f on the main thread and waits for its result. Must not be called from the main
// thread, nor from work that the main thread is waiting for. An exception of f is rethrown.
template <class F>
auto on_main_wait(F f) -> std::invoke_result_t<F> {
  using R = std::invoke_result_t<F>;
  auto task = std::make_shared<std::packaged_task<R()>>(std::move(f));
  auto result = task->get_future();
  on_main([task] { (*task)(); });
  return result.get();
}

}  // namespace desktop
