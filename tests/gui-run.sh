#!/usr/bin/env bash
# Runs a test program under its own X server and D-Bus session bus.
# In an AddressSanitizer build, leaks of the system libraries listed in tools/sanitizers/lsan.supp are
# not reported (they keep caches until exit); other builds ignore the variable.
export LSAN_OPTIONS="suppressions=$(cd "$(dirname "$0")" && pwd)/../tools/sanitizers/lsan.supp:print_suppressions=0${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
exec xvfb-run -a -s "-screen 0 1280x1024x24" dbus-run-session -- "$@"
