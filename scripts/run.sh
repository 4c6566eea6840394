#!/usr/bin/env bash
# Runs the controller on this machine: installs what it needs, builds, starts the Redis server
# with the modules from config/redis.conf in the foreground and, on the first start, creates a
# small demo dictionary. State (the append-only file) lives in var/redis/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build"
state="$root/var/redis"
socket=/tmp/redis.sock
port=${REDIS_PORT:-6379}

"$root/scripts/setup.sh"
"$root/scripts/build.sh" "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
mkdir -p "$state"

# The store first (the others take its registry), the JSON documents before the mappings.
modules=(--loadmodule "$build/src/odstore/libodstore.so"
         --loadmodule "$build/src/changecast/libchangecast.so"
         --loadmodule "$build/platform/jsonmodule/libjsonmodule.so"
         --loadmodule "$build/src/regplan/libregplan.so")

redis-server "$root/config/redis.conf" --dir "$state" --port "$port" "${modules[@]}" &
server=$!
trap 'kill -TERM $server 2>/dev/null || true; wait $server 2>/dev/null || true' INT TERM EXIT

for _ in $(seq 1 100); do
  if [ "$(redis-cli -s "$socket" ping 2>/dev/null)" = "PONG" ]; then break; fi
  kill -0 $server 2>/dev/null || { echo "redis-server did not start" >&2; exit 1; }
  sleep 0.1
done
"$build/tools/demo_dictionary" "$socket"

cat <<TXT

The controller's Redis server is running (pid $server).
  Unix socket: $socket          redis-cli -s $socket
  TCP:         127.0.0.1:$port   redis-cli -p $port
  Data:        $state (append-only file)
  Changes:     /tmp/changecast.sock   $build/tools/changecast_watch "CANopen/Node Id"
  Modbus map:  REGPLAN, its document in REGPLAN_JSON   redis-cli -s $socket JSON.GET REGPLAN_JSON
The dictionary commands take one compact-encoded argument; for example the objects of the demo
dictionary are listed with:  redis-cli -s $socket --scan
Stop with Ctrl-C.
TXT
wait $server
