#!/usr/bin/env bash
# Runs a test program in a private network namespace (tests/private-net.sh), under its own X
# server and D-Bus session bus (tests/x-session.sh).
# In an AddressSanitizer build, leaks of the system libraries listed in tools/sanitizers/lsan.supp are
# not reported (they keep caches until exit); other builds ignore the variable.
here=$(cd "$(dirname "$0")" && pwd)
export LSAN_OPTIONS="suppressions=$here/../tools/sanitizers/lsan.supp:print_suppressions=0${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
exec "$here/private-net.sh" "$here/x-session.sh" "$@"
