#!/usr/bin/env bash
# Runs a command under an X server and a D-Bus session bus of its own. The server picks a free
# display itself (-displayfd), so suites started side by side never race for one. -noreset: by
# default the server resets when its last client disconnects, and a client connecting during the
# reset has its connection dropped (a test polling the display with short connections while
# openbox starts made openbox fail with "Failed to open the display").
# A server that exits before it reports a display (a busy machine, a display taken between its
# check and its bind) is started again; only its own error text ends the run.
set -u

limit=$(( 60 * ${QVX_TEST_TIME_SCALE:-1} ))
errors=$(mktemp "${TMPDIR:-/tmp}/x-session.XXXXXX")
trap 'rm -f "$errors"' EXIT

display=
for attempt in 1 2 3; do
  coproc XVFB { exec Xvfb -displayfd 1 -screen 0 1280x1024x24 -nolisten tcp -noreset 2>"$errors"; }
  xvfb_pid=$XVFB_PID
  if read -r -t "$limit" display <&"${XVFB[0]}" && [ -n "$display" ]; then
    break
  fi
  display=
  kill "$xvfb_pid" 2>/dev/null
  wait "$xvfb_pid" 2>/dev/null
done
if [ -z "$display" ]; then
  echo "Xvfb did not report a display (3 starts, ${limit} s each); its last words:" >&2
  tail -n 20 "$errors" >&2
  exit 1
fi
export DISPLAY=":$display"
unset WAYLAND_DISPLAY

dbus-run-session -- "$@"
status=$?
kill "$xvfb_pid" 2>/dev/null
wait "$xvfb_pid" 2>/dev/null
exit "$status"
