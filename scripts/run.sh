#!/usr/bin/env bash
# Runs the controller on this machine: installs what it needs, builds, starts the Redis server
# with the modules from config/redis.conf in the foreground, creates a small demo dictionary with
# the objects of one Modbus TCP port and the CANopen objects and index maps on the first start,
# then starts the Modbus daemon regrelay, the CAN hub with the bus can0 (this machine has no
# SocketCAN) and the CANopen daemon nodeherald on it. The coprocessor simulator m4sim plays the
# M4 under the demo platform tree var/platform/ (the server's PLATFORM_ROOT), and the coprocessor
# link is started on it.
# State lives in var/: the append-only file in var/redis/, regrelay's working directory with its
# modbus_config.toml (copied from config/regrelay/ when absent, so edits survive) in var/regrelay/,
# the hub's sockets in var/canhub/, the platform tree and m4sim's control socket in var/platform/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build"
state="$root/var/redis"
relay_state="$root/var/regrelay"
hub_dir="$root/var/canhub"
platform="$root/var/platform"
m4sim="$build/platform/m4sim/m4sim"
socket=/tmp/redis.sock
port=${REDIS_PORT:-6379}
modbus_port=5020  # the port of "Modbus/TCP/eth0/Slave Settings" in the demo dictionary

"$root/scripts/setup.sh"
"$root/scripts/build.sh" "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
mkdir -p "$state" "$relay_state"
[ -e "$relay_state/modbus_config.toml" ] ||
  cp "$root/config/regrelay/modbus_config.toml" "$relay_state/modbus_config.toml"

# The store first (the others take its registry), the JSON documents before the mappings.
modules=(--loadmodule "$build/src/odstore/libodstore.so"
         --loadmodule "$build/src/changecast/libchangecast.so"
         --loadmodule "$build/platform/jsonmodule/libjsonmodule.so"
         --loadmodule "$build/src/odweave/libodweave.so"
         --loadmodule "$build/src/regplan/libregplan.so")
# The coprocessor link after libodweave, whose system map it binds to when loading ends, and
# after libkeyhooks when that is built, whose callbacks supply the values it reads.
[ -e "$build/src/keyhooks/libkeyhooks.so" ] &&
  modules+=(--loadmodule "$build/src/keyhooks/libkeyhooks.so")
modules+=(--loadmodule "$build/src/corelink/libcorelink.so")

# The coprocessor simulator first: the platform tree holds its remoteproc files, a firmware file
# for it to start, and dev/ttyRPMSG0 once the firmware runs.
mkdir -p "$platform/lib/firmware"
[ -e "$platform/lib/firmware/firmware.elf" ] ||
  echo "demo firmware image" >"$platform/lib/firmware/firmware.elf"
coproc SIM { exec "$m4sim" --root "$platform"; }
sim=$SIM_PID
read -r -t 10 sim_ready <&"${SIM[0]}" || true
[ "${sim_ready:-}" = "ready" ] || { echo "m4sim did not start" >&2; exit 1; }

server=
relay=
hub=
herald=
stop() {
  for daemon in $herald $relay $hub $server $sim; do
    kill -TERM "$daemon" 2>/dev/null || true
    wait "$daemon" 2>/dev/null || true
  done
}
trap stop INT TERM HUP EXIT

# In a session of its own, so that Ctrl-C reaches this script alone and stop() ends regrelay
# before the server it depends on.
start_server() {
  PLATFORM_ROOT="$platform" setsid redis-server "$root/config/redis.conf" --dir "$state" \
    --port "$port" "${modules[@]}" &
  server=$!
  for _ in $(seq 1 100); do
    if [ "$(redis-cli -s "$socket" ping 2>/dev/null)" = "PONG" ]; then return; fi
    kill -0 $server 2>/dev/null || { echo "redis-server did not start" >&2; exit 1; }
    sleep 0.1
  done
}
start_server
"$build/tools/demo_dictionary" "$socket"
# The link binds to CANOPEN_SYSTEM_MAPPINGS when the server ends loading: on the first start the
# map was only just made, so the server starts once more.
if [ "$(redis-cli -s "$socket" STATUS_M4)" = "Corelink failed to initialize" ]; then
  kill -TERM $server
  wait $server 2>/dev/null || true
  start_server
fi
echo "START_M4: $(redis-cli -s "$socket" START_M4)"
# regrelay reads modbus_config.toml from its working directory (after /etc/regrelay/'s, if any).
(cd "$relay_state" && exec "$build/regrelay/regrelay") &
relay=$!

# The CAN hub, then nodeherald on its bus can0 once the hub says it is ready.
mkdir -p "$hub_dir"
coproc HUB { exec "$build/platform/canhub/canhub" --dir "$hub_dir" --bus can0; }
hub=$HUB_PID
read -r -t 10 ready <&"${HUB[0]}" || true
[ "${ready:-}" = "ready" ] || { echo "canhub did not start" >&2; exit 1; }
CANHUB_DIR="$hub_dir" "$build/nodeherald/src/nodeherald" -s can0 &
herald=$!

cat <<TXT

The controller's Redis server is running (pid $server).
  Unix socket: $socket          redis-cli -s $socket
  TCP:         127.0.0.1:$port   redis-cli -p $port
  Data:        $state (append-only file)
  Changes:     /tmp/changecast.sock   $build/tools/changecast_watch "CANopen/CANopen Node Id"
  Modbus map:  REGPLAN, its document in REGPLAN_JSON   redis-cli -s $socket JSON.GET REGPLAN_JSON
  CANopen:     index maps ODWEAVE (communication objects) and CANOPEN_SYSTEM_MAPPINGS (process
               data), documents in ODWEAVE_JSON and CANOPEN_SYSTEM_MAPPINGS_JSON
               redis-cli -s $socket JSON.GET ODWEAVE_JSON
  Modbus TCP:  regrelay (pid $relay) on 127.0.0.1:$modbus_port, unit 1; config $relay_state/modbus_config.toml
    read registers 1-4:  mbpoll -m tcp -a 1 -r 1 -c 4 -1 -p $modbus_port 127.0.0.1
    write register 2:    mbpoll -m tcp -a 1 -r 2 -p $modbus_port 127.0.0.1 1234
  CANopen:     nodeherald (pid $herald), node 1 on can0 of the CAN hub in $hub_dir
    watch the bus:        PYTHONPATH=$root/platform/canhub/python /usr/bin/python3 $root/tools/can_watch.py $hub_dir can0
    stop the node (NMT):  PYTHONPATH=$root/platform/canhub/python /usr/bin/python3 $root/tools/can_send.py $hub_dir can0 000#0201
    the hub's link state: echo "state can0" | socat - UNIX-CONNECT:$hub_dir/admin
  Coprocessor: m4sim (pid $sim) plays the M4 under $platform (the server's PLATFORM_ROOT)
    the link:             redis-cli -s $socket STATUS_M4
    frames it received:   $m4sim --root $platform --command frames
    send it a frame:      $m4sim --root $platform --command "send 020000001164030201"
The dictionary commands take one compact-encoded argument; for example the objects of the demo
dictionary are listed with:  redis-cli -s $socket --scan
Stop with Ctrl-C.
TXT
wait $server
