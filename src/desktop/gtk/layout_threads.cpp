/*
 * Holds up to kLayoutThreads threads blocked on one condition variable so that they all exist at
 * the same moment, then releases and joins them and returns the first refusal, if any.
 */
#include "desktop/gtk/layout_threads.hpp"

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/workers.hpp"

namespace desktop::gtk {

common::Status layout_threads() {
  std::mutex mutex;
  std::condition_variable released;
  bool release = false;
  std::vector<std::thread> started;
  std::string refused;
  for (std::size_t i = 0; i < kLayoutThreads && refused.empty(); ++i) {
    auto thread = common::start_thread("layout-check", [&] {
      std::unique_lock lock(mutex);
      released.wait(lock, [&] { return release; });
    });
    if (thread) {
      started.push_back(std::move(*thread));
    } else {
      refused = thread.error();
    }
  }
  {
    // Done after a refusal too: the threads already started use these locals by reference and must
    // be joined before they go out of scope.
    std::lock_guard lock(mutex);
    release = true;
  }
  released.notify_all();
  for (auto& thread : started) thread.join();
  if (!refused.empty()) return common::fail(std::move(refused));
  return {};
}

}  // namespace desktop::gtk
