#include "desktop/main_thread.hpp"

#include <mutex>
#include <thread>

namespace desktop {

namespace {

std::mutex g_mutex;
Dispatcher g_dispatcher;
std::thread::id g_main_id;

}  // namespace

void install_main_dispatcher(Dispatcher dispatcher) {
  std::lock_guard lock(g_mutex);
  g_dispatcher = std::move(dispatcher);
  g_main_id = std::this_thread::get_id();
}

void remove_main_dispatcher() {
  std::lock_guard lock(g_mutex);
  g_dispatcher = nullptr;
}

bool is_main_thread() {
  std::lock_guard lock(g_mutex);
  return g_main_id == std::this_thread::get_id();
}

void on_main(std::function<void()> f) {
  Dispatcher dispatcher;
  {
    std::lock_guard lock(g_mutex);
    if (g_dispatcher && g_main_id != std::this_thread::get_id()) dispatcher = g_dispatcher;
  }
  if (dispatcher) {
    dispatcher(std::move(f));
  } else {
    f();
  }
}

void on_main_or_drop(std::function<void()> f) {
  Dispatcher dispatcher;
  bool here = false;
  {
    std::lock_guard lock(g_mutex);
    here = g_main_id == std::this_thread::get_id();
    if (g_dispatcher && !here) dispatcher = g_dispatcher;
  }
  if (dispatcher) {
    dispatcher(std::move(f));
  } else if (here) {
    f();
  }
}

}  // namespace desktop
