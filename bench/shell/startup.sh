#!/usr/bin/env bash
# Cold start to first page load of the placeholder page: quorvaneai against a bare WebKitGTK
# window, alternating, in one private X server and session bus. Each program reports its own
# time from process entry to the first finished load. Goal: quorvaneai ≤ 1.2 × bare. The
# application takes the bridge's port: beside a running copy, run it under tests/private-net.sh
# (bench/run.py does).
#
# Usage: bench/shell/startup.sh [build dir (default build/release)] [rounds (default 7)]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/release}
rounds=${2:-7}
app=$build/src/app/quorvaneai
bare=$build/bench/shell/bench_bare_webview
for f in "$app" "$bare"; do
  [ -x "$f" ] || { echo "missing $f (build the targets quorvaneai and bench_bare_webview)" >&2; exit 1; }
done

if [ -z "${QVX_BENCH_INSIDE:-}" ]; then
  export QVX_BENCH_INSIDE=1
  exec xvfb-run -a -s "-screen 0 1280x1024x24 -noreset" dbus-run-session -- "$0" "$build" "$rounds"
fi

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
export HOME=$tmp/home XDG_DATA_HOME=$tmp/data XDG_CONFIG_HOME=$tmp/config XDG_CACHE_HOME=$tmp/cache
export XDG_RUNTIME_DIR=$tmp/run NO_AT_BRIDGE=1
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"

measure() {  # prints the first-load milliseconds of one run of "$@"
  "$@" 2>&1 | sed -n 's/.*qvx-startup first-load-ms=\([0-9.]*\).*/\1/p' | head -1
}

app_times=() bare_times=()
for ((i = 0; i < rounds; i++)); do
  bare_times+=("$(measure "$bare")")
  app_times+=("$(QVX_STARTUP_TRACE=exit measure "$app")")
done

median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
a=$(median "${app_times[@]}")
b=$(median "${bare_times[@]}")
echo "bare WebKitGTK window: ${bare_times[*]} ms (median $b)"
echo "quorvaneai:            ${app_times[*]} ms (median $a)"
awk -v a="$a" -v b="$b" 'BEGIN {
  r = a / b
  printf "ratio %.2f (goal <= 1.20): %s\n", r, (r <= 1.2 ? "met" : "NOT met")
  # Its row of the `make bench` table (the line bench/support/table.hpp prints).
  printf "bench-row {\"path\":\"cold start to first page load\",\"figure\":\"%.0f ms\",\"peer\":\"bare WebKitGTK window %.0f ms\",\"ratio\":%.3f,\"goal\":\"≤ 1.2×\",\"met\":%s}\n", a, b, r, (r <= 1.2 ? "true" : "false")
}'
