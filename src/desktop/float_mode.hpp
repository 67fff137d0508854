// Float mode: the main window becomes a small square that stays above other windows, and
// leaving it puts the window back as it was.
#pragma once

#include <optional>

#include "common/guarded.hpp"
#include "common/result.hpp"
#include "desktop/gui.hpp"

namespace desktop {

// The geometry and flags saved when float mode begins.
struct FloatState {
  PhysicalSize saved_size;          // inner size
  PhysicalPosition saved_position;  // outer position
  double saved_opacity = 1.0;       // the current opacity at that moment
  bool saved_always_on_top = false;
  bool saved_resizable = true;
  bool saved_maximized = false;
};

inline constexpr LogicalSize kFloatSize{380, 380};
inline constexpr LogicalSize kFloatMinSize{380, 380};
// The minimum size of the window outside float mode.
inline constexpr LogicalSize kNormalMinSize{380, 580};

// Present exactly while the window floats.
using FloatSlot = common::Guarded<std::optional<FloatState>>;

// Enters (`on`) or leaves float mode on `window`. Main thread; the locks are taken one at a
// time and never held across a window operation.
//
// Entering while floating, or leaving while not, succeeds and changes nothing. Entering reads
// the inner size, outer position, keep-above, resizable and maximised flags (a failure there
// changes nothing), stores them with `current_opacity` in `slot`, then unmaximises a maximised
// window, sets keep-above, the minimum size and the size 380×380 and makes the window
// fixed-size; the first failing step answers its text and what was done stays, the window
// counting as floating. Leaving restores resizable, keep-above, the minimum size 380×580, the
// size, the position, the maximised state (a window that was maximised is maximised again) and
// the opacity (through platform::opacity), sets `current_opacity` back and only then empties
// `slot`: after a failing step the saved state stays, so a later call to leave tries the whole
// restoration again. A poisoned lock answers kPoisonedLock.
common::Status set_float(Window& window, FloatSlot& slot, common::Guarded<double>& current_opacity,
                         bool on);

}  // namespace desktop
