# The Debian 12 root the package tests start from, sourced by deb-test.sh and debian-test.sh.
#
# qvx_minbase BASE MIRROR
#   Makes BASE with `debootstrap --variant=minbase bookworm` from MIRROR (Debian's archive and
#   nothing else: bookworm, bookworm-updates and bookworm-security from the same host) unless a
#   complete one is there already; a run that broke off is started over. No service starts
#   inside it (policy-rc.d), and it keeps no downloaded .deb. Needs root.
#
# qvx_fresh_root BASE TARGET
#   Replaces TARGET with a copy of BASE, in which dpkg does not sync every file it unpacks,
#   with the /etc/hosts an installed system has (localhost; debootstrap writes none).

qvx_minbase() {
  local base=$1 mirror=$2
  if [ -f "$base/.complete" ]; then return 0; fi
  rm -rf "$base"
  mkdir -p "$(dirname "$base")"
  debootstrap --variant=minbase bookworm "$base" "$mirror"
  {
    echo "deb $mirror bookworm main"
    echo "deb $mirror bookworm-updates main"
    echo "deb ${mirror%/debian}/debian-security bookworm-security main"
  } >"$base/etc/apt/sources.list"
  printf '#!/bin/sh\nexit 101\n' >"$base/usr/sbin/policy-rc.d"
  chmod 755 "$base/usr/sbin/policy-rc.d"
  rm -f "$base"/var/cache/apt/archives/*.deb
  touch "$base/.complete"
}

qvx_fresh_root() {
  local base=$1 target=$2
  rm -rf "$target"
  mkdir -p "$(dirname "$target")"
  cp -a "$base" "$target"
  echo force-unsafe-io >"$target/etc/dpkg/dpkg.cfg.d/unsafe-io"
  if [ ! -e "$target/etc/hosts" ]; then
    printf '127.0.0.1\tlocalhost\n::1\t\tlocalhost ip6-localhost ip6-loopback\n' >"$target/etc/hosts"
  fi
}
