#!/usr/bin/env bash
# Runs a test program under its own X server and D-Bus session bus.
exec xvfb-run -a -s "-screen 0 1280x1024x24" dbus-run-session -- "$@"
