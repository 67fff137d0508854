#!/usr/bin/env bash
# Runs a command in a mount namespace of its own, so that the small file systems a test mounts
# (a tmpfs standing for a full disk) are seen by nothing else and vanish with the command.
#
# Mounting needs root: as root the namespace is made with `unshare -m` (mounts kept private) and
# QVX_PRIVATE_MOUNTS=1 tells the test it may mount. Otherwise the command runs as it is and the
# tests that need a mount skip themselves.
#
# --tmpdir SIZE: also mounts a tmpfs of SIZE (such as 96m) on a fresh folder and points TMPDIR
# there, so everything the command makes in its temporary HOME lies on that small disk.
set -u

tmpdir_size=
if [ "${1:-}" = --tmpdir ]; then
  tmpdir_size=$2
  shift 2
fi

if [ -z "${QVX_PRIVATE_MOUNTS:-}" ] && [ "$(id -u)" = 0 ] && unshare -m --propagation private true 2>/dev/null; then
  QVX_PRIVATE_MOUNTS=1 exec unshare -m --propagation private -- "$0" ${tmpdir_size:+--tmpdir "$tmpdir_size"} "$@"
fi

if [ -n "$tmpdir_size" ] && [ -n "${QVX_PRIVATE_MOUNTS:-}" ]; then
  disk=$(mktemp -d "${TMPDIR:-/tmp}/qvx-small-disk-XXXXXX") || exit 70
  if mount -t tmpfs -o "size=$tmpdir_size,mode=0700" qvx-small-disk "$disk"; then
    export QVX_SMALL_TMPDIR="$disk"
    TMPDIR="$disk" "$@"
    status=$?
    umount -l "$disk"
    rmdir "$disk"
    exit $status
  fi
  rmdir "$disk"
fi
exec "$@"
