#!/usr/bin/env bash
# Runs a command in a mount namespace of its own, so that the small file systems a test mounts
# (a tmpfs standing for a full disk) are seen by nothing else and vanish with the command.
#
# Mounting needs root: as root the namespace is made with `unshare -m` (mounts kept private) and
# QVX_PRIVATE_MOUNTS=1 tells the test it may mount. Otherwise the command runs as it is and the
# tests that need a mount skip themselves.
#
# --home-disk SIZE: also mounts a tmpfs of SIZE (such as 96m) on a fresh folder and names it in
# QVX_HOME_DISK; the page fixture then makes its temporary HOME there (the temporary folder of
# the processes stays where it was).
set -u

disk_size=
if [ "${1:-}" = --home-disk ]; then
  disk_size=$2
  shift 2
fi

if [ -z "${QVX_PRIVATE_MOUNTS:-}" ] && [ "$(id -u)" = 0 ] && unshare -m --propagation private true 2>/dev/null; then
  QVX_PRIVATE_MOUNTS=1 exec unshare -m --propagation private -- "$0" ${disk_size:+--home-disk "$disk_size"} "$@"
fi

if [ -n "$disk_size" ] && [ -n "${QVX_PRIVATE_MOUNTS:-}" ]; then
  disk=$(mktemp -d "${TMPDIR:-/tmp}/qvx-small-disk-XXXXXX") || exit 70
  if mount -t tmpfs -o "size=$disk_size,mode=0700" qvx-small-disk "$disk"; then
    QVX_HOME_DISK="$disk" "$@"
    status=$?
    umount -l "$disk"
    rmdir "$disk"
    exit $status
  fi
  rmdir "$disk"
fi
exec "$@"
