#!/usr/bin/env bash
# Checks the README's commands on a plain Debian 12, with the distribution's own Node.js (18)
# and npm, as a new user meets them:
#   1. a fresh Debian 12 minbase root (tests/package/minbase.sh, the base deb-test.sh keeps),
#      whose only package source is Debian's archive; npm modules come from the npm registry;
#   2. the project as a clone of HEAD has it (git archive HEAD) in /src of the root;
#   3. `make` installed by hand (what the README's commands are typed into), then
#      `make deps-run`: scripts/install-deps.sh as `make run` calls it, which must bring in
#      everything else, the page's npm modules included (`npm ci` with Debian's npm);
#   4. the page built with Debian's Node.js: `make -C web build` (vue-tsc, then vite build);
#   5. `make run` with QVX_STARTUP_TRACE=exit under Xvfb and a session bus of its own: it
#      configures the release tree, builds the program and starts it, which must load its page
#      and quit with status 0 (left out with --page-only);
#   6. scripts/install-deps.sh --test (the tools `make test` installs), then the parts of
#      `make test` that run on Node.js and need no built program: the development service's
#      suites (node --test), the page's Vitest suites and the page's run in Chromium
#      (make -C web e2e, playwright-core).
#
# Usage: tests/package/debian-test.sh [--page-only]
# Needs root (debootstrap, chroot, mounts, a network namespace; re-runs itself through sudo
# otherwise) and access to Debian's archive ($QVX_DEBIAN_MIRROR, default
# http://deb.debian.org/debian) and to the npm registry. Builds use $QVX_DEBIAN_TEST_JOBS
# cores (default 4). The base root is shared with deb-test (build/deb-test/bookworm-minbase);
# downloaded .debs are kept in build/debian-test/archives; the test root
# (build/debian-test/root) is made new each time and left for a look afterwards.
set -euo pipefail

repo=$(cd "$(dirname "$0")/../.." && pwd)
. "$repo/tests/package/minbase.sh"
if [ "$(id -u)" -ne 0 ]; then
  exec sudo --preserve-env=QVX_DEBIAN_MIRROR,QVX_DEBIAN_TEST_JOBS,QVX_TEST_TIME_SCALE "$0" "$@"
fi

page_only=0
case "${1-}" in
  "") ;;
  --page-only) page_only=1 ;;
  *) echo "usage: $0 [--page-only]" >&2; exit 2 ;;
esac
mirror=${QVX_DEBIAN_MIRROR:-http://deb.debian.org/debian}
jobs=${QVX_DEBIAN_TEST_JOBS:-4}
base=$repo/build/deb-test/bookworm-minbase
work=$repo/build/debian-test
archives=$work/archives
target=$work/root

export QVX_DEBIAN_TEST_T0=${QVX_DEBIAN_TEST_T0:-$(date +%s)}
step() { printf '\n== debian-test: %s (%ds)\n' "$*" "$(($(date +%s) - QVX_DEBIAN_TEST_T0))"; }
fail() { echo "debian-test: FAIL: $*" >&2; exit 1; }

# The rest runs again in a private mount namespace: every mount there ends with the script and
# none reaches the host.
if [ -z "${QVX_DEBIAN_TEST_NS:-}" ]; then
  if [ ! -f "$base/.complete" ]; then
    step "debootstrap --variant=minbase bookworm (kept in $base)"
    qvx_minbase "$base" "$mirror"
  fi
  step "fresh root from the base"
  qvx_fresh_root "$base" "$target"
  mkdir -p "$archives/partial" "$target/src"
  step "the project as a clone of HEAD has it: git archive $(git -C "$repo" rev-parse --short HEAD)"
  git -C "$repo" archive --format=tar HEAD | tar -x -C "$target/src"
  # Where HTTPS goes through an inspecting proxy, the machine's own CA certificates are what
  # lets npm reach the registry; the ca-certificates package takes them in when it is installed.
  if compgen -G '/usr/local/share/ca-certificates/*.crt' >/dev/null; then
    mkdir -p "$target/usr/local/share/ca-certificates"
    cp /usr/local/share/ca-certificates/*.crt "$target/usr/local/share/ca-certificates/"
  fi
  QVX_DEBIAN_TEST_NS=1 exec unshare --mount --propagation private -- "$0" "$@"
fi

mount -t proc proc "$target/proc"
mount --rbind /dev "$target/dev"
mount --bind "$archives" "$target/var/cache/apt/archives"
mkdir -p "$target/tmp/home" "$target/tmp/xdg-runtime"
chmod 700 "$target/tmp/xdg-runtime"
# Run as root (no sudo in a minbase root), with a clean environment as a login would have.
in_root() {
  chroot "$target" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root \
    DEBIAN_FRONTEND=noninteractive LANG=C.UTF-8 TERM=dumb \
    QVX_TEST_TIME_SCALE="${QVX_TEST_TIME_SCALE:-1}" "$@"
}
# The same in a network namespace of its own with only a loopback: the program's bridge port and
# the X server's socket do not meet those of the host or of another run (nothing downloads then).
in_root_offline() { "$repo/tests/private-net.sh" chroot "$target" /usr/bin/env -i \
  PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 TERM=dumb \
  QVX_TEST_TIME_SCALE="${QVX_TEST_TIME_SCALE:-1}" "$@"; }

step "apt-get update; apt-get install make (typed by hand before the README's commands)"
in_root apt-get update -qq
in_root apt-get install -y -q --no-install-recommends make
if in_root sh -c 'command -v node || command -v npm'; then fail "the base root already has Node.js"; fi

step "make deps-run (scripts/install-deps.sh as make run calls it)"
in_root make -C /src deps-run
in_root sh -c 'echo "node $(node --version), npm $(npm --version)"; dpkg-query -W nodejs npm'
[[ $(in_root node --version) == v18.* ]] || fail "Node.js is not Debian 12's 18.x"

step "make -C web build: the page with Debian's Node.js (vue-tsc, vite build)"
in_root make -C /src/web build

if ((!page_only)); then
  step "X server and session bus for a headless start (a desktop has its own)"
  in_root apt-get install -y -q --no-install-recommends xvfb xauth dbus-daemon dbus-bin
  step "make run JOBS=$jobs with QVX_STARTUP_TRACE=exit under Xvfb (release build, then start)"
  set +e
  in_root_offline sh -c 'cd /src && HOME=/tmp/home XDG_RUNTIME_DIR=/tmp/xdg-runtime NO_AT_BRIDGE=1 \
    QVX_STARTUP_TRACE=exit xvfb-run -a -s "-screen 0 1280x1024x24" dbus-run-session -- \
    make run JOBS='"$jobs"' 2>&1' | tee "$work/make-run.log"
  status=${PIPESTATUS[0]}
  set -e
  ((status == 0)) || fail "make run exited with status $status"
  grep -q '^qvx-startup first-load-ms=' "$work/make-run.log" || fail "the page never finished loading"
fi

step "scripts/install-deps.sh --test (what make test installs)"
in_root make -C /src deps

step "node --test tools/dev-service/test (the first part of make test)"
in_root_offline sh -c 'cd /src && node --test tools/dev-service/test'

step "the page's Vitest suites with Debian's Node.js (as make -C web unit, on $jobs workers)"
in_root_offline sh -c "cd /src/web && npx vitest run --maxWorkers=$jobs --minWorkers=1"

step "the page in Chromium through playwright-core (make -C web e2e)"
in_root_offline make -C /src/web e2e

step "passed"
