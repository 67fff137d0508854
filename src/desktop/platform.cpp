#include "desktop/platform.hpp"

#include <atomic>
#include <cmath>
#include <memory>
#include <string>
#include <utility>

#include "desktop/main_hop.hpp"
#include "desktop/main_thread.hpp"

namespace desktop::platform {

common::Status opacity(WindowLookup find, double alpha) {
  if (!std::isfinite(alpha) || alpha < 0.0 || alpha > 1.0) {
    return common::fail(std::string(kOpacityRange));
  }
  auto apply = [find = std::move(find), alpha] {
    if (auto* window = find()) window->set_opacity(alpha);
  };
  if (is_main_thread()) {
    apply();
    return {};
  }
  // Without a loop the work is dropped at once, on this thread, before on_main_or_else returns.
  auto dropped = std::make_shared<std::atomic<bool>>(false);
  on_main_or_else(std::move(apply), [dropped] { dropped->store(true); });
  if (dropped->load()) return common::fail(std::string(kMainLoopEnded));
  return {};
}

}  // namespace desktop::platform
