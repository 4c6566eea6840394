#!/usr/bin/env bash
# Runs a command in private mount and network namespaces: a fresh tmpfs on /tmp (so the fixed
# paths /tmp/redis.sock and /tmp/changecast.sock are private) and a loopback of its own.
set -euo pipefail
exec unshare --mount --net --propagation private -- bash -c '
  mount -t tmpfs -o mode=1777 tmpfs /tmp
  ip link set lo up
  exec "$@"' isolated "$@"
