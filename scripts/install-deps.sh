#!/usr/bin/env bash
# Installs the Debian packages and npm modules the project needs. Idempotent and
# non-interactive: it installs only what is missing and refreshes the package lists only when
# something has to be installed.
#
#   scripts/install-deps.sh          what building and running the program need (`make run`)
#   scripts/install-deps.sh --test   that and the test, benchmark, fuzzing and packaging tools
#                                    (`make test`, `make sanitize`, `make fuzz`, `make deb`)
#
# On a machine that has everything it asks dpkg once and compares the npm lock files with the
# copies kept from their last install, and returns at once.
set -euo pipefail

with_tests=0
case "${1-}" in
  "") ;;
  --test) with_tests=1 ;;
  *) echo "usage: $0 [--test]" >&2; exit 2 ;;
esac

# Building and running.
packages=(
  # toolchain
  build-essential cmake ninja-build pkg-config lld
  # libraries (versioned Boost only: the unversioned names mean 1.74)
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev libboost-filesystem1.81-dev
  libcurl4-openssl-dev libsqlite3-dev libssl-dev libarchive-dev libzip-dev libpugixml-dev
  libbrotli-dev libidn2-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev
  libx11-dev libxrandr-dev libxext-dev libturbojpeg0-dev
  # screen capture: XCB with RandR, libjpeg-turbo's libjpeg API
  libxcb1-dev libxcb-randr0-dev libjpeg62-turbo-dev
  # the page is built with Node.js (and its modules installed with npm); the configure step's
  # layer check runs Python
  nodejs python3
  # what the program uses at run time, as the Debian package has it: the search tool, the GL
  # drivers of the web view, the SSH client of SSH terminals
  ripgrep libgl1-mesa-dri openssh-client
  # the page's Chinese text in the window (the package recommends it too)
  fonts-noto-cjk
)

# Tests, benchmarks, fuzzing and packaging.
test_packages=(
  git clang-format sqlite3
  # tests and benchmarks; afl++ for the bounded fuzz runs (make fuzz)
  libgtest-dev libgmock-dev libbenchmark-dev afl++
  xvfb xauth dbus-bin dbus-x11 chromium
  # suites that start the application run in network namespaces of their own (tests/private-net.sh)
  iproute2 util-linux
  # the capture tests add and remove RandR monitors
  x11-xserver-utils
  # GUI tests under a real window manager, with keys typed through XTEST (also the file-dialog
  # check, tests/gui)
  openbox xdotool
  # bsdtar, the peer of the skill extraction benchmark
  libarchive-tools
  nginx-light
  # the installer tests' virtual environments and pip wheel
  python3-venv python3-pip-whl
  # the SSH terminal test runs its own server on 127.0.0.1
  openssh-server
  # the terminal tests run real login shells (bash and dash come with the system)
  zsh
  # the Debian package (make deb: cpack's shlibdeps) and its test (make deb-test)
  dpkg-dev file lintian debootstrap
  # the API console's call examples are run in their languages (web/tests/settings, web/e2e/api)
  curl python3-requests php-cli php-curl openjdk-17-jdk-headless
)
if ((with_tests)); then packages+=("${test_packages[@]}"); fi
# Debian packages npm apart from Node.js. A Node.js from another package source may bring its
# own npm and conflict with Debian's: an npm on the PATH is kept as it is.
if ! command -v npm >/dev/null; then packages+=(npm); fi

# One question to dpkg for all of them: "ii" is a package that is installed and configured.
declare -A installed=()
while read -r status name; do
  if [ "$status" = ii ]; then installed["${name%%:*}"]=1; fi
done < <(dpkg-query -W -f='${db:Status-Abbrev} ${Package}\n' "${packages[@]}" 2>/dev/null || true)
missing=()
for p in "${packages[@]}"; do
  if [ -z "${installed[$p]-}" ]; then missing+=("$p"); fi
done

if ((${#missing[@]})); then
  echo "install-deps: installing ${missing[*]}"
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then
    if ! command -v sudo >/dev/null; then
      echo "install-deps: installing ${missing[*]} needs root, and sudo is not installed: run $0 ${1-} as root" >&2
      exit 1
    fi
    sudo_cmd=(sudo)
  fi
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# npm modules from committed lock files, installed again only when a lock file differs from the
# copy kept at the last install: the page's (to build it); with --test also the local
# development service's, the MCP servers and reference client of the MCP tests and benchmark,
# the DevTools tool server at the version browser control pins, and the Node.js release the
# installer tests put together.
root=$(cd "$(dirname "$0")/.." && pwd)
folders=(web)
if ((with_tests)); then
  folders+=(tools/dev-service tests/fixtures/mcp tests/fixtures/browser tests/fixtures/node-archive)
fi
for folder in "${folders[@]}"; do
  # A node_modules that is a symlink to another checkout's copy is that checkout's to keep:
  # npm ci here would empty the copy behind the link.
  if [ -L "$root/$folder/node_modules" ]; then continue; fi
  lock="$root/$folder/package-lock.json"
  if [ -f "$lock" ]; then
    stamp="$root/$folder/node_modules/.install-lock.json"
    if ! cmp -s "$lock" "$stamp"; then
      (cd "$root/$folder" && npm ci --no-audit --no-fund)
      cp "$lock" "$stamp"
    fi
  fi
done
