/*
 * Restores a window's size at start-up and saves it again after resizes. On the way in, restore
 * reads the stored size, choose checks it against a limit derived from the monitor, and the window
 * is sized before it is centred. On the way out, resized notes the newest size and starts a timer,
 * settled lets only the latest timer through, and a numbered write goes to the writer executor.
 * flush takes the same route without the wait, on the calling thread. pending_ and the two
 * counters belong to the main thread, written_ to write_mutex_.
 */
#include "desktop/window_state.hpp"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/json/array.hpp>
#include <cmath>
#include <utility>

#include "desktop/main_thread.hpp"
#include "paths/files.hpp"

namespace desktop::window_state {

namespace asio = boost::asio;

common::Result<std::optional<LogicalSize>> size_to_save(const Window& window, PhysicalSize size) {
  for (auto query : {&Window::minimized, &Window::maximized, &Window::fullscreen}) {
    const auto state = (window.*query)();
    if (!state) return common::fail(state.error());
    if (*state) return std::optional<LogicalSize>{};
  }
  const auto scale = window.scale_factor();
  if (!scale) return common::fail(scale.error());
  const LogicalSize logical{static_cast<double>(size.width) / *scale,
                            static_cast<double>(size.height) / *scale};
  // The negated comparisons also reject NaN, which a plain less-than test would let through. At
  // scale 2, a width of 700 pixels is 350 logical points, below 380, so nothing is saved.
  if (!(logical.width >= kSmallestSize.width) || !(logical.height >= kSmallestSize.height)) {
    return std::optional<LogicalSize>{};
  }
  return std::optional<LogicalSize>(logical);
}

common::Status write(const std::filesystem::path& file, LogicalSize size) {
  return paths::files::write_json(file, boost::json::array{size.width, size.height});
}

std::optional<LogicalSize> read(const std::filesystem::path& file) {
  const auto value = paths::files::read_json(file);
  if (!value || !*value || !(*value)->is_array()) return std::nullopt;
  const auto& array = (*value)->get_array();
  if (array.size() != 2 || !array[0].is_number() || !array[1].is_number()) return std::nullopt;
  return LogicalSize{array[0].to_number<double>(), array[1].to_number<double>()};
}

LogicalSize bound(const std::optional<Monitor>& monitor) {
  if (!monitor) return kBoundWithoutMonitor;
  // A work area of 2880×1800 pixels at scale 2 is 1440×900 points, which gives a bound of
  // 1296×810.
  return {static_cast<double>(monitor->work_area.width) / monitor->scale_factor * kMonitorShare,
          static_cast<double>(monitor->work_area.height) / monitor->scale_factor * kMonitorShare};
}

LogicalSize choose(std::optional<LogicalSize> stored, LogicalSize limit) {
  if (stored && std::isfinite(stored->width) && std::isfinite(stored->height) &&
      stored->width >= kSmallestSize.width && stored->width < limit.width &&
      stored->height >= kSmallestSize.height && stored->height < limit.height) {
    return *stored;
  }
  // The minimum is applied last and so wins over the limit: with a limit of 500×500 the result is
  // 500×580.
  return {std::max(std::min(kDefaultSize.width, limit.width), kSmallestSize.width),
          std::max(std::min(kDefaultSize.height, limit.height), kSmallestSize.height)};
}

common::Status restore(Window& window, const common::Result<std::filesystem::path>& file) {
  const auto current = window.current_monitor();
  if (!current) return common::fail(current.error());
  const auto primary = window.primary_monitor();
  if (!primary) return common::fail(primary.error());
  const auto& monitor = *current ? *current : *primary;
  const auto stored = file ? read(*file) : std::nullopt;
  if (auto sized = window.set_size(choose(stored, bound(monitor))); !sized) return sized;
  return window.center();
}

SizeMemory::SizeMemory(std::function<common::Result<std::filesystem::path>()> file,
                       platform::WindowLookup window, Options options)
    : file_(std::move(file)), window_(std::move(window)), options_(std::move(options)) {}

void SizeMemory::resized(PhysicalSize size) {
  pending_ = size;
  // Earlier timers are not cancelled. They still fire, but carry an older number that settled
  // turns away.
  const std::uint64_t generation = ++generation_;
  auto timer = std::make_shared<asio::steady_timer>(options_.timers, options_.settle);
  timer->async_wait(
      [self = shared_from_this(), timer, generation](const boost::system::error_code& ec) {
        if (ec) return;
        // Back to the main thread, where pending_ and generation_ may be touched without a lock.
        on_main([self, generation] { self->settled(generation); });
      });
}

void SizeMemory::settled(std::uint64_t generation) {
  if (generation != generation_) return;  // a later resize restarted the wait
  const auto size = take();
  if (!size) return;
  // Numbered here, on the main thread, so the numbers follow the order of the sizes however the
  // writer schedules its jobs.
  const std::uint64_t sequence = ++sequence_;
  asio::post(options_.writer, [self = shared_from_this(), sequence, size = *size] {
    (void)self->write_in_order(sequence, size);
  });
}

common::Status SizeMemory::flush() {
  const auto size = take();
  if (!size) return {};
  return write_in_order(++sequence_, *size);
}

std::optional<LogicalSize> SizeMemory::take() {
  if (!pending_) return std::nullopt;
  const PhysicalSize size = *pending_;
  // Cleared before the checks, so a size they refuse is dropped, and a timer firing after flush
  // finds nothing to save.
  pending_.reset();
  Window* window = window_ ? window_() : nullptr;
  if (window == nullptr) return std::nullopt;
  auto logical = size_to_save(*window, size);
  if (!logical) return std::nullopt;
  return *logical;
}

common::Status SizeMemory::write_in_order(std::uint64_t sequence, LogicalSize size) {
  std::lock_guard lock(write_mutex_);
  // If flush writes number 5 while number 4 is still queued, 4 later finds written_ at 5 and
  // leaves the file alone.
  if (sequence <= written_) return {};
  written_ = sequence;
  const auto file = file_();
  if (!file) return common::fail(file.error());
  return write(*file, size);
}

}  // namespace desktop::window_state
