#!/usr/bin/env bash
# Runs the controller on this machine: installs what it needs, builds, starts the Redis server
# with the modules from config/redis.conf in the foreground, creates a small demo dictionary with
# the objects of one Modbus TCP port and the CANopen objects and index maps on the first start,
# then starts the Modbus daemon regrelay, the CAN hub with the bus can0 (this machine has no
# SocketCAN) and the CANopen daemon nodeherald on it. The coprocessor simulator m4sim plays the
# M4 under the demo platform tree, and the coprocessor link is started on it.
# State lives in var/: the append-only file in var/redis/, regrelay's working directory with its
# modbus_config.toml (copied from config/regrelay/ when absent, so edits survive) in var/regrelay/,
# the hub's sockets in var/canhub/, the PLC host's work directory with the sample PLC program
# (installed there on the first start) in var/plc/, the demo platform tree in var/platform/ (the
# device files libkeyhooks reads and edits, laid out by scripts/demo_platform.sh; the server gets
# it as PLATFORM_ROOT, the networkctl stand-in first on its PATH, and the clock shim, which
# records clock writes in var/platform/run/clockshim/settime.log instead of setting the clock;
# m4sim's remoteproc files, firmware and control socket are there too).
# Only one controller runs at a time: a second start while one runs from this checkout, or while
# something accepts connections on the controller's sockets or ports, is refused before it
# touches anything. Every child runs in a session of its own, so that Ctrl-C reaches this script
# alone and the stop routine ends them in order (the daemons before the server they depend on,
# the coprocessor simulator after the link), each with a bounded wait and then KILL.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
usage="usage: scripts/run.sh [--build DIR] [--no-build] [--state DIR]
  Builds the controller (in build/, or DIR) and runs it until Ctrl-C, keeping its state in var/
  (or DIR). --no-build skips the package check and the build: the build tree must be complete."
build="$root/build"
var="$root/var"
no_build=
while [ $# -gt 0 ]; do
  case $1 in
    -h | --help) echo "$usage"; exit 0 ;;
    --build) [ $# -ge 2 ] || { echo "$usage" >&2; exit 2; }; build=$(realpath -m "$2"); shift 2 ;;
    --state) [ $# -ge 2 ] || { echo "$usage" >&2; exit 2; }; var=$(realpath -m "$2"); shift 2 ;;
    --no-build) no_build=1; shift ;;
    *) echo "$usage" >&2; exit 2 ;;
  esac
done
state="$var/redis"
relay_state="$var/regrelay"
hub_dir="$var/canhub"
plc_dir="$var/plc"
platform="$var/platform"
m4sim="$build/platform/m4sim/m4sim"
socket=/tmp/redis.sock
changecast_socket=/tmp/changecast.sock
port=${REDIS_PORT:-6379}
modbus_port=5020  # the port of "Modbus/TCP/eth0/Slave Settings" in the demo dictionary
ide_port=61194
lock="$var/run.lock"

refuse() {
  echo "run.sh: $1; not started" >&2
  exit 1
}
# A controller of this checkout holds the lock for as long as any of its processes runs (they
# inherit it); the one that took it wrote its pid there.
if [ -e "$lock" ] && ! flock --nonblock --shared "$lock" true 2>/dev/null; then
  refuse "the controller already runs from this checkout (pid $(cat "$lock" 2>/dev/null || echo '?'))"
fi
# Something else serving on a socket or port the controller needs (a socket file nobody listens
# on does not count: the server replaces it).
if [ -x /usr/bin/python3 ]; then
  taken=$(/usr/bin/python3 - "$socket" "$changecast_socket" "$hub_dir/admin" \
    "$platform/m4sim.sock" "$port" "$modbus_port" "$ide_port" <<'PY'
import socket, sys
for where in sys.argv[1:]:
    family, address = ((socket.AF_INET, ("127.0.0.1", int(where))) if where.isdigit()
                       else (socket.AF_UNIX, where))
    with socket.socket(family, socket.SOCK_STREAM) as s:
        s.settimeout(2)
        try:
            s.connect(address)
        except OSError:
            continue
    print(("port " if where.isdigit() else "") + where)
    break
PY
  )
  [ -z "$taken" ] || refuse "something already accepts connections on $taken"
fi
mkdir -p "$var"
exec {lock_fd}>>"$lock"
flock --nonblock "$lock_fd" || refuse "the controller already runs from this checkout"
echo $$ >"$lock"

if [ -z "$no_build" ]; then
  "$root/scripts/setup.sh"
  # Only what runs here: the modules, the daemons, the stand-ins, the tools, the sample program.
  BUILD_TARGET=controller "$root/scripts/build.sh" "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi
mkdir -p "$state" "$relay_state" "$plc_dir"
# The sample PLC program as the PLC host finds a transferred one: named by its MD5 digest.
if [ ! -e "$plc_dir/lasttransferedPLC.md5" ]; then
  digest=$(md5sum "$build/tests/plc/sample_plc.so" | cut -d' ' -f1)
  cp "$build/tests/plc/sample_plc.so" "$plc_dir/$digest.so"
  printf '%s' "$digest" >"$plc_dir/lasttransferedPLC.md5"
  : >"$plc_dir/extra_files.txt"
fi
[ -e "$relay_state/modbus_config.toml" ] ||
  cp "$root/config/regrelay/modbus_config.toml" "$relay_state/modbus_config.toml"

# The store first (the others take its registry), the JSON documents before the mappings.
modules=(--loadmodule "$build/src/odstore/libodstore.so"
         --loadmodule "$build/src/changecast/libchangecast.so"
         --loadmodule "$build/platform/jsonmodule/libjsonmodule.so"
         --loadmodule "$build/src/odweave/libodweave.so"
         --loadmodule "$build/src/regplan/libregplan.so"
         --loadmodule "$build/src/keyhooks/libkeyhooks.so"
         --loadmodule "$build/src/cyclehost/libcyclehost.so" "$plc_dir" "$ide_port"
         # The coprocessor link after libodweave, whose system map it binds to when loading
         # ends, and after libkeyhooks, whose callbacks supply the values it reads.
         --loadmodule "$build/src/corelink/libcorelink.so")

"$root/scripts/demo_platform.sh" "$platform"
# The server never holds CAP_SYS_TIME (as root the bounding set drops it), so nothing it loads
# can change this machine's clock.
no_clock=()
[ "$(id -u)" -ne 0 ] || no_clock=(setpriv --bounding-set=-sys_time)
platform_env=(PLATFORM_ROOT="$platform" PATH="$build/platform/networkctl:$PATH"
              LD_PRELOAD="$build/platform/clockshim/libclockshim.so"
              CLOCKSHIM_LOG="$platform/run/clockshim/settime.log")
# Colour is for a terminal: a process whose log goes anywhere else (a file, a pipe) gets NO_COLOR,
# since the daemons colour their lines unless it is set. The server, its modules and regrelay log
# to standard output; nodeherald, the hub and the simulator to standard error.
plain_out=()
[ -t 1 ] || plain_out=(NO_COLOR=1)
plain_err=()
[ -t 2 ] || plain_err=(NO_COLOR=1)

sim=
server=
relay=
hub=
herald=
# end PID SECONDS: TERM, then up to SECONDS for the process to go, then KILL. Bash's own wait is
# not used here: for a child that a signal ended while a trap was being entered, it can wait
# for any other child instead.
end() {
  local pid=$1 tries=$(($2 * 20))
  [ -n "$pid" ] || return 0
  kill -TERM "$pid" 2>/dev/null || return 0
  # Until it is gone, or a zombie that this shell is about to reap.
  while kill -0 "$pid" 2>/dev/null && [[ $(ps -o stat= -p "$pid") != Z* ]]; do
    if [ $((tries -= 1)) -lt 0 ]; then
      echo "run.sh: $(ps -o comm= -p "$pid") (pid $pid) did not stop; killed" >&2
      kill -KILL "$pid" 2>/dev/null || true
      return 0
    fi
    sleep 0.05
  done
}
stopping=
stop() {
  [ -z "$stopping" ] || return 0
  stopping=1
  # Further Ctrl-Cs, hang-ups and TERMs no longer cut the stop short (nor its children).
  trap '' INT TERM HUP
  end "$herald" 2
  end "$relay" 2
  end "$hub" 2
  end "$server" 5
  # The server's sockets: it removes its own unless it was killed, the notification one never.
  [ -z "$server" ] || rm -f "$socket" "$changecast_socket"
  end "$sim" 2
}
trap stop EXIT
trap 'stop; exit 130' INT
trap 'stop; exit 143' TERM
trap 'stop; exit 129' HUP

# The coprocessor simulator before the server: the platform tree holds its remoteproc files, a
# firmware file for it to start, and dev/ttyRPMSG0 once the firmware runs.
mkdir -p "$platform/lib/firmware"
[ -e "$platform/lib/firmware/firmware.elf" ] ||
  echo "demo firmware image" >"$platform/lib/firmware/firmware.elf"
# Every child in a session of its own, out of reach of the terminal's Ctrl-C: stop() ends them.
# The simulator and the hub say "ready" through a pipe of a process substitution (bash keeps one
# coprocess at a time, and warns when a second starts while the first runs).
exec {sim_out}< <(exec setsid env "${plain_err[@]}" "$m4sim" --root "$platform")
sim=$!
read -r -t 10 sim_ready <&"$sim_out" || true
[ "${sim_ready:-}" = "ready" ] || { echo "m4sim did not start" >&2; exit 1; }

start_server() {
  setsid env "${platform_env[@]}" "${plain_out[@]}" "${no_clock[@]}" \
    redis-server "$root/config/redis.conf" --dir "$state" --port "$port" "${modules[@]}" &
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
  end "$server" 5
  start_server
fi
echo "START_M4: $(redis-cli -s "$socket" START_M4)"
# libkeyhooks installed its callbacks when the server had loaded its data; objects the demo
# dictionary created just now get theirs here.
redis-cli -s "$socket" RELOAD_CALLBACKS >/dev/null
# "User Application/Control" starts the program whenever loading ends; the first start has
# nothing to load, so the program is started here (a running one answers that it is started).
redis-cli -s "$socket" START_USERAPP >/dev/null || true
# regrelay reads modbus_config.toml from its working directory (after /etc/regrelay/'s, if any).
(cd "$relay_state" && exec setsid env "${plain_out[@]}" "$build/regrelay/regrelay") &
relay=$!

# The CAN hub, then nodeherald on its bus can0 once the hub says it is ready.
mkdir -p "$hub_dir"
exec {hub_out}< <(exec setsid env "${plain_err[@]}" "$build/platform/canhub/canhub" \
  --dir "$hub_dir" --bus can0)
hub=$!
read -r -t 10 ready <&"$hub_out" || true
[ "${ready:-}" = "ready" ] || { echo "canhub did not start" >&2; exit 1; }
setsid env CANHUB_DIR="$hub_dir" "${plain_err[@]}" "$build/nodeherald/src/nodeherald" -s can0 &
herald=$!

cat <<TXT

The controller's Redis server is running (pid $server).
  Unix socket: $socket          redis-cli -s $socket
  TCP:         127.0.0.1:$port   redis-cli -p $port
  Data:        $state (append-only file)
  Device:      libkeyhooks on the platform tree $platform
    device time (Int64 Unix time):  printf '\\x12Device/Device Time\\x00\\x01' | redis-cli -s $socket --no-raw -x GET_SUBINDEX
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
  PLC program: the sample in $plc_dir, $(redis-cli -s "$socket" STATUS_USERAPP)
    status:               redis-cli -s $socket STATUS_USERAPP
    stop, start:          redis-cli -s $socket STOP_USERAPP; redis-cli -s $socket START_USERAPP
    its first log entry:  redis-cli -s $socket GET_LOG_USERAPP 0 0
  Coprocessor: m4sim (pid $sim) plays the M4 under $platform (the server's PLATFORM_ROOT)
    the link:             redis-cli -s $socket STATUS_M4
    frames it received:   $m4sim --root $platform --command frames
    send it a frame:      $m4sim --root $platform --command "send 020000001164030201"
The dictionary commands take one compact-encoded argument; for example the objects of the demo
dictionary are listed with:  redis-cli -s $socket --scan
Stop with Ctrl-C.
TXT
wait "$server"
