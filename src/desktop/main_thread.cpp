#include "desktop/main_thread.hpp"

#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace desktop {

namespace {

std::mutex g_mutex;
Dispatcher g_dispatcher;
std::thread::id g_main_id;
// What runs when the loop ends: the `dropped` callbacks of work still queued and of work
// waiting for a later callback, by id.
std::map<std::uint64_t, std::function<void()>> g_at_end;
std::uint64_t g_next_id = 0;

bool claim(std::uint64_t id) {
  std::lock_guard lock(g_mutex);
  return g_at_end.erase(id) > 0;
}

}  // namespace

void install_main_dispatcher(Dispatcher dispatcher) {
  std::lock_guard lock(g_mutex);
  g_dispatcher = std::move(dispatcher);
  g_main_id = std::this_thread::get_id();
}

void remove_main_dispatcher() {
  std::map<std::uint64_t, std::function<void()>> dropped;
  {
    std::lock_guard lock(g_mutex);
    g_dispatcher = nullptr;
    // From now on no thread is the main thread: work is dropped even when handed over there.
    g_main_id = std::thread::id();
    dropped.swap(g_at_end);
  }
  for (auto& [id, f] : dropped) {
    if (f) f();
  }
}

bool is_main_thread() {
  std::lock_guard lock(g_mutex);
  return g_main_id == std::this_thread::get_id();
}

void on_main(std::function<void()> f) { on_main_or_else(std::move(f), nullptr); }

void on_main_or_else(std::function<void()> work, std::function<void()> dropped) {
  Dispatcher dispatcher;
  std::uint64_t id = 0;
  bool here = false;
  {
    std::lock_guard lock(g_mutex);
    here = g_main_id == std::this_thread::get_id();
    if (!here && g_dispatcher) {
      dispatcher = g_dispatcher;
      id = ++g_next_id;
      g_at_end.emplace(id, std::move(dropped));
    }
  }
  if (here) {
    work();
  } else if (dispatcher) {
    dispatcher([id, work = std::move(work)] {
      if (claim(id)) work();
    });
  } else if (dropped) {
    dropped();
  }
}

std::uint64_t on_loop_end(std::function<void()> dropped) {
  {
    std::lock_guard lock(g_mutex);
    if (g_dispatcher) {
      const auto id = ++g_next_id;
      g_at_end.emplace(id, std::move(dropped));
      return id;
    }
  }
  if (dropped) dropped();
  return 0;
}

void forget_loop_end(std::uint64_t id) {
  if (id != 0) claim(id);
}

}  // namespace desktop
