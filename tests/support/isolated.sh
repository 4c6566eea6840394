#!/usr/bin/env bash
# Runs a command in private mount and network namespaces: a fresh tmpfs on /tmp (so the fixed
# paths /tmp/redis.sock and /tmp/changecast.sock are private) and a loopback of its own. When
# the project itself lives under /tmp, its tree is bound back into the private /tmp.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd -P)
stash=$(mktemp -d /var/tmp/isolated.XXXXXX)
trap 'rmdir "$stash" 2>/dev/null || true' EXIT
status=0
unshare --mount --net --propagation private -- bash -c '
  set -e
  root=$1 stash=$2
  shift 2
  case "$root/" in
    /tmp/*) mount --rbind /tmp "$stash" ;;
  esac
  mount -t tmpfs -o mode=1777 tmpfs /tmp
  case "$root/" in
    /tmp/*) mkdir -p "$root" && mount --rbind "$stash${root#/tmp}" "$root" ;;
  esac
  ip link set lo up
  exec "$@"' isolated "$root" "$stash" "$@" || status=$?
exit $status
