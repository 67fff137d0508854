#!/usr/bin/env bash
# Installs every Debian package and npm module the project needs. Idempotent and
# non-interactive: it installs only what is missing and refreshes the package lists
# only when something has to be installed.
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake ninja-build pkg-config git clang-format
  # libraries (versioned Boost only: the unversioned names mean 1.74)
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev libboost-filesystem1.81-dev
  libcurl4-openssl-dev libsqlite3-dev sqlite3 libssl-dev libarchive-dev libzip-dev libpugixml-dev
  libbrotli-dev libidn2-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev
  libx11-dev libxrandr-dev libxext-dev libturbojpeg0-dev
  # screen capture: XCB with RandR, libjpeg-turbo's libjpeg API
  libxcb1-dev libxcb-randr0-dev libjpeg62-turbo-dev
  # tests and benchmarks; afl++ for the bounded fuzz runs (make fuzz)
  libgtest-dev libgmock-dev libbenchmark-dev afl++
  libgl1-mesa-dri xvfb xauth dbus-bin dbus-x11 ripgrep chromium
  # the capture tests add and remove RandR monitors
  x11-xserver-utils
  # GUI tests under a real window manager, with keys typed through XTEST
  openbox xdotool
  # bsdtar, the peer of the skill extraction benchmark
  libarchive-tools
  nginx-light
  # the file-dialog check under a window manager (tests/gui)
  openbox xdotool
  # the layer check (tools/layers); the installer tests' virtual environments and pip wheel
  python3 python3-venv python3-pip-whl
  # the SSH terminal test runs its own server on 127.0.0.1
  openssh-server openssh-client
  # page
  nodejs
  # the page's Chinese text in the window (make run) and in the tests' screenshots
  fonts-noto-cjk
  # the Debian package (make deb: cpack's shlibdeps) and its test (make deb-test)
  dpkg-dev file lintian debootstrap
  # the API console's call examples are run in their languages (web/tests/settings)
  python3-requests php-cli php-curl openjdk-17-jdk-headless
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "install-deps: installing ${missing[*]}"
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# npm modules from committed lock files, installed again only when a lock file changed since
# the last install: the page's, the MCP servers and reference client of the MCP tests and
# benchmark, the DevTools tool server at the version browser control pins, and the Node.js
# release the installer tests put together.
root=$(cd "$(dirname "$0")/.." && pwd)
for folder in web tools/dev-service tests/fixtures/mcp tests/fixtures/browser tests/fixtures/node-archive; do
  # A node_modules that is a symlink to another checkout's copy is that checkout's to keep:
  # npm ci here would empty the copy behind the link.
  if [ -L "$root/$folder/node_modules" ]; then continue; fi
  if [ -f "$root/$folder/package-lock.json" ]; then
    stamp="$root/$folder/node_modules/.install-stamp"
    if [ ! -f "$stamp" ] || [ "$root/$folder/package-lock.json" -nt "$stamp" ]; then
      (cd "$root/$folder" && npm ci --no-audit --no-fund)
      touch "$stamp"
    fi
  fi
done
