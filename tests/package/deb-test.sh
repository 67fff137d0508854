#!/usr/bin/env bash
# Checks the Debian package of the release build the way a user gets it:
#   1. lintian reports no error;
#   2. apt installs it into a fresh Debian 12 minbase root, resolving its dependencies from
#      Debian's mirrors, and could resolve its Recommends too;
#   3. the installed layout is in place (symlinked command, tools folder with a working rg,
#      link handler, icons, resource folder), and the desktop database, once
#      desktop-file-utils is there, hands quorvane: links to the package's .desktop file;
#   4. the installed program, started as /usr/bin/quorvaneai inside that root under Xvfb and
#      its own session bus, loads its page, reports /usr/lib/quorvaneai as its tools folder
#      with rg there, and quits with status 0 (QVX_STARTUP_TRACE=exit).
#
# Usage: tests/package/deb-test.sh [package file]   (default: the one `make deb` builds)
# Needs root (debootstrap, chroot, mounts; re-runs itself through sudo otherwise) and network
# access to the mirror ($QVX_DEBIAN_MIRROR, default http://deb.debian.org/debian).
# Kept between runs under build/deb-test: the bootstrapped base (copied afresh for every run)
# and the downloaded .deb files; the test root itself is made new each time.
set -euo pipefail

repo=$(cd "$(dirname "$0")/../.." && pwd)
. "$repo/tests/package/minbase.sh"
if [ "$(id -u)" -ne 0 ]; then exec sudo --preserve-env=QVX_DEBIAN_MIRROR "$0" "$@"; fi

deb=${1:-}
if [ -z "$deb" ]; then
  shopt -s nullglob
  found=("$repo"/build/release/package/quorvaneai_*_amd64.deb)
  shopt -u nullglob
  if ((${#found[@]} != 1)); then
    echo "deb-test: expected one package in build/release/package (run make deb)" >&2
    exit 2
  fi
  deb=${found[0]}
fi
deb=$(realpath "$deb")
mirror=${QVX_DEBIAN_MIRROR:-http://deb.debian.org/debian}
work=$repo/build/deb-test
base=$work/bookworm-minbase
archives=$work/archives
target=$work/root

export QVX_DEB_TEST_T0=${QVX_DEB_TEST_T0:-$(date +%s)}
step() { printf '\n== deb-test: %s (%ds)\n' "$*" "$(($(date +%s) - QVX_DEB_TEST_T0))"; }
fail() { echo "deb-test: FAIL: $*" >&2; exit 1; }

# The second half runs again in a private mount namespace: every mount there ends with the
# script and none reaches the host.
if [ -z "${QVX_DEB_TEST_NS:-}" ]; then
  step "lintian $(basename "$deb")"
  lintian --fail-on error --display-level '>=warning' "$deb"

  if [ ! -f "$base/.complete" ]; then
    step "debootstrap --variant=minbase bookworm (kept in $base)"
    qvx_minbase "$base" "$mirror"
  fi
  step "fresh root from the base"
  qvx_fresh_root "$base" "$target"
  mkdir -p "$archives/partial"
  QVX_DEB_TEST_NS=1 exec unshare --mount --propagation private -- "$0" "$deb"
fi

mount -t proc proc "$target/proc"
mount --rbind /dev "$target/dev"
mount --bind "$archives" "$target/var/cache/apt/archives"
cp "$deb" "$target/tmp/"
pkg=/tmp/$(basename "$deb")
in_root() { chroot "$target" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin \
  DEBIAN_FRONTEND=noninteractive LANG=C.UTF-8 "$@"; }

step "apt-get update"
in_root apt-get update -qq

step "the Recommends resolve (simulated)"
sim=$(in_root apt-get install -s -o APT::Install-Recommends=true "$pkg")
for p in openssh-client python3 nodejs npm fonts-noto-cjk; do
  grep -q "^Inst $p " <<<"$sim" || fail "apt would not install the recommended $p"
done

step "apt-get install $pkg (Depends only)"
in_root apt-get install -y -q --no-install-recommends "$pkg"

step "installed layout"
[ "$(readlink "$target/usr/bin/quorvaneai")" = ../lib/quorvaneai/quorvaneai ] ||
  fail "/usr/bin/quorvaneai is not the relative link to /usr/lib/quorvaneai/quorvaneai"
[ -x "$target/usr/lib/quorvaneai/quorvaneai" ] || fail "no executable in /usr/lib/quorvaneai"
version=$(in_root /usr/lib/quorvaneai/rg --version) || fail "rg does not run from the tools folder"
echo "${version%%$'\n'*}"
in_root /usr/lib/quorvaneai/rg -q x-scheme-handler/quorvane /usr/share/applications/ ||
  fail "no .desktop file handles quorvane: links"
for size in 32x32 128x128 256x256 128x128@2; do
  [ -f "$target/usr/share/icons/hicolor/$size/apps/quorvaneai.png" ] || fail "icon $size missing"
done
[ -d "$target/usr/share/quorvaneai/local-mcp" ] || fail "resource folder missing"

step "test tools: X server, session bus, the desktop database (not dependencies of the package)"
in_root apt-get install -y -q --no-install-recommends xvfb xauth dbus-daemon dbus-bin \
  desktop-file-utils
grep -qx 'x-scheme-handler/quorvane=ai.quorvane.desktop.desktop;' \
  "$target/usr/share/applications/mimeinfo.cache" ||
  fail "the desktop database does not send quorvane: links to the package's .desktop file"

step "start /usr/bin/quorvaneai under Xvfb, QVX_STARTUP_TRACE=exit"
mkdir -p "$target/tmp/home" "$target/tmp/xdg-runtime"
chmod 700 "$target/tmp/xdg-runtime"
set +e
trace=$(in_root HOME=/tmp/home XDG_RUNTIME_DIR=/tmp/xdg-runtime NO_AT_BRIDGE=1 \
  QVX_STARTUP_TRACE=exit timeout 120 xvfb-run -a -s "-screen 0 1280x1024x24" \
  dbus-run-session -- /usr/bin/quorvaneai 2>&1)
status=$?
set -e
printf '%s\n' "$trace"
((status == 0)) || fail "quorvaneai exited with status $status"
grep -q '^qvx-startup first-load-ms=' <<<"$trace" || fail "the page never finished loading"
grep -q '^qvx-startup tools=/usr/lib/quorvaneai rg=yes resources=/usr/share/quorvaneai$' \
  <<<"$trace" || fail "rg not found in the tools folder /usr/lib/quorvaneai"

step "passed"
