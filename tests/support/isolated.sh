#!/usr/bin/env bash
# Runs a command in private mount and network namespaces: a fresh tmpfs on /tmp (so the fixed
# paths /tmp/redis.sock and /tmp/changecast.sock are private), a writable overlay on /etc whose
# changes live on that tmpfs (so /etc/regrelay is private) and a loopback of its own. When the
# project itself lives under /tmp, its tree is bound back into the private /tmp.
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
  # A writable /etc (for /etc/regrelay) whose changes stay on the private /tmp: an overlay on
  # the real one. Mounts inside /etc (hosts or resolv.conf in a container) are bound back on top.
  etc_mounts=()
  while read -r _ _ _ _ mountpoint _; do
    case $mountpoint in /etc/*) etc_mounts+=("$mountpoint") ;; esac
  done </proc/self/mountinfo
  mkdir -p /tmp/.etc-lower /tmp/.etc-upper /tmp/.etc-work
  mount --rbind /etc /tmp/.etc-lower
  mount -t overlay overlay -o lowerdir=/etc,upperdir=/tmp/.etc-upper,workdir=/tmp/.etc-work /etc
  for mountpoint in "${etc_mounts[@]}"; do
    mount --bind "/tmp/.etc-lower${mountpoint#/etc}" "$mountpoint"
  done
  umount -R /tmp/.etc-lower
  rmdir /tmp/.etc-lower
  ip link set lo up
  exec "$@"' isolated "$root" "$stash" "$@" || status=$?
exit $status
