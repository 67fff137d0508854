/*
 * Switches the window between its normal shape and the float shape, with the guarded slot
 * recording which one holds. enter() reads everything, saves it, then changes the window; leave()
 * copies the saved state, undoes the changes and clears the slot last. A failing step returns at
 * once, so the order of steps decides what a partial run leaves behind.
 */
#include "desktop/float_mode.hpp"

#include <string>

#include "desktop/platform.hpp"

namespace desktop {

namespace {

common::Status enter(Window& window, FloatSlot& slot, common::Guarded<double>& current_opacity) {
  {
    // Entering twice must not save again: the second save would record the float geometry as the
    // one to restore.
    auto held = slot.lock();
    if (!held) return common::fail(held.error());
    if ((*held)->has_value()) return {};
  }
  const auto size = window.inner_size();
  if (!size) return common::fail(size.error());
  const auto position = window.outer_position();
  if (!position) return common::fail(position.error());
  const auto above = window.keep_above();
  if (!above) return common::fail(above.error());
  const auto resizable = window.resizable();
  if (!resizable) return common::fail(resizable.error());
  const auto maximized = window.maximized();
  if (!maximized) return common::fail(maximized.error());
  double opacity = 1.0;
  {
    // The opacity comes from the shared value, not from the window. Entering at 0.8 and changing
    // to 0.5 while floating ends at 0.8 after leaving.
    auto held = current_opacity.lock();
    if (!held) return common::fail(held.error());
    opacity = **held;
  }
  {
    // Saved before the first change to the window, so leave() can undo an entry that fails
    // halfway.
    auto held = slot.lock();
    if (!held) return common::fail(held.error());
    **held = FloatState{*size, *position, opacity, *above, *resizable, *maximized};
  }
  // A maximised window keeps the size the window manager gives it, not the one asked for.
  if (*maximized) {
    if (auto done = window.unmaximize(); !done) return done;
  }
  if (auto done = window.set_keep_above(true); !done) return done;
  // The minimum drops before the size: a height of 380 would lie below the normal minimum of 580.
  if (auto done = window.set_min_size(kFloatMinSize); !done) return done;
  if (auto done = window.set_size(kFloatSize); !done) return done;
  return window.set_resizable(false);
}

common::Status leave(Window& window, FloatSlot& slot, common::Guarded<double>& current_opacity) {
  FloatState saved;
  {
    auto held = slot.lock();
    if (!held) return common::fail(held.error());
    if (!(*held)->has_value()) return {};
    // Copied so that the lock is released before the window calls below.
    saved = ***held;
  }
  if (auto done = window.set_resizable(saved.saved_resizable); !done) return done;
  if (auto done = window.set_keep_above(saved.saved_always_on_top); !done) return done;
  if (auto done = window.set_min_size(kNormalMinSize); !done) return done;
  if (auto done = window.set_physical_size(saved.saved_size); !done) return done;
  if (auto done = window.set_position(saved.saved_position); !done) return done;
  if (saved.saved_maximized) {
    if (auto done = window.maximize(); !done) return done;
  }
  Window* target = &window;
  if (auto done = platform::opacity([target] { return target; }, saved.saved_opacity); !done) {
    return done;
  }
  {
    auto held = current_opacity.lock();
    if (!held) return common::fail(held.error());
    **held = saved.saved_opacity;
  }
  auto held = slot.lock();
  if (!held) return common::fail(held.error());
  (*held)->reset();
  return {};
}

}  // namespace

common::Status set_float(Window& window, FloatSlot& slot, common::Guarded<double>& current_opacity,
                         bool on) {
  return on ? enter(window, slot, current_opacity) : leave(window, slot, current_opacity);
}

}  // namespace desktop
