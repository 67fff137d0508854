#!/usr/bin/env bash
# Runs a command in a network namespace of its own whose only interface is a loopback that is
# up, so that what it starts can take the bridge's fixed port 127.0.0.1:17860 beside a running
# copy of the application and beside other suites run at the same time.
#
# As root the namespace is made with `unshare -n`; otherwise with an unprivileged user namespace
# (`unshare -rn`) where the system allows one. Where neither can be made, the command runs in the
# machine's own namespace when the port is free. When it is taken, the run is skipped: the reason
# goes to standard error and the exit status is 77, which CTest counts as a skipped test
# (SKIP_RETURN_CODE). With --shared-ok the command runs anyway and is left to skip what needs
# the port itself.
set -u

shared_ok=0
if [ "${1:-}" = --shared-ok ]; then
  shared_ok=1
  shift
fi

# Already inside one (a suite started by an isolated run, or a nested wrapper).
if [ -n "${QVX_PRIVATE_NET:-}" ]; then exec "$@"; fi

readonly kPort=17860
inner='ip link set lo up || exit 70; exec "$@"'

if [ "$(id -u)" = 0 ] && unshare -n true 2>/dev/null; then
  QVX_PRIVATE_NET=root exec unshare -n -- sh -c "$inner" sh "$@"
fi
if unshare -rn true 2>/dev/null; then
  QVX_PRIVATE_NET=user exec unshare -rn -- sh -c "$inner" sh "$@"
fi

if (exec 3<>"/dev/tcp/127.0.0.1/$kPort") 2>/dev/null && [ "$shared_ok" = 0 ]; then
  echo "skipped: 127.0.0.1:$kPort is taken by another program and no private network namespace can be made here (run as root, or allow unprivileged user namespaces)" >&2
  exit 77
fi
QVX_PRIVATE_NET=shared exec "$@"
