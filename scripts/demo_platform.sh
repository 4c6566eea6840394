#!/usr/bin/env bash
# Lays out the demo platform tree that the server gets as PLATFORM_ROOT: the files libkeyhooks
# reads on the device, for a BRD-qA board of version 1.4 with product code 5 in its OTP:
#   sys/bus/iio/devices/iio:device0/     ADC channels 0 (board) and 19 (supply), offset, scale
#   sys/devices/platform/soc/5c005000.efuse/stm32-romem0/nvmem    OTP records from byte 236
#   sys/class/thermal/thermal_zone0/temp, proc/cpuinfo (with a Serial line), etc/os-release,
#   boot/extlinux/extlinux.conf, dev/mem (sparse, with the reset-flag word at 0x50000408),
#   sys/class/net/{lan1,lan2,usb0}, etc/systemd/network/lan{1,2}.network (lan1 static, lan2 DHCP)
#   run/networkctl/lan{1,2}.json         what the networkctl stand-in reports
# Live from this machine (symbolic links): proc/uptime, proc/stat, proc/meminfo, proc/mounts and
# the counters of lan1, which are the loopback interface's.
# Files already there are left alone, so the module's edits (extlinux.conf, the .network files)
# and your own survive restarts.
# Usage: scripts/demo_platform.sh DIR
set -euo pipefail
usage="usage: scripts/demo_platform.sh DIR
  Lays out the demo platform tree in DIR (files already there are left alone)."
case ${1:-} in
  -h | --help) echo "$usage"; exit 0 ;;
  '' | -*) echo "$usage" >&2; exit 2 ;;
esac
[ $# -eq 1 ] || { echo "$usage" >&2; exit 2; }
dir=$1

# put FILE TEXT: TEXT (printf escapes allowed) into DIR/FILE unless it exists.
put() {
  local file=$dir/$1
  if [ -e "$file" ] || [ -L "$file" ]; then return 0; fi
  mkdir -p "$(dirname "$file")"
  printf "$2" >"$file.new"
  mv "$file.new" "$file"
}
# link FILE TARGET: DIR/FILE as a symbolic link to TARGET, or `put FILE FALLBACK` without TARGET.
link() {
  local file=$dir/$1
  if [ -e "$file" ] || [ -L "$file" ]; then return 0; fi
  if [ -e "$2" ]; then
    mkdir -p "$(dirname "$file")"
    ln -s "$2" "$file"
  else
    put "$1" "$3"
  fi
}
# counters NAME RX_BYTES TX_BYTES: a network interface's statistics.
counters() {
  local c
  for c in rx_errors tx_errors rx_dropped tx_dropped; do put "sys/class/net/$1/statistics/$c" '0\n'; done
  put "sys/class/net/$1/statistics/rx_bytes" "$2\n"
  put "sys/class/net/$1/statistics/tx_bytes" "$3\n"
  put "sys/class/net/$1/statistics/rx_packets" "$(($2 / 600))\n"
  put "sys/class/net/$1/statistics/tx_packets" "$(($3 / 600))\n"
  put "sys/class/net/$1/mtu" '1500\n'
  put "sys/class/net/$1/operstate" 'up\n'
}

iio=sys/bus/iio/devices/iio:device0
# (2060 + 0) × 0.5 = 1030 mV: BRD-qA 1.4; the supply reads 2400 mV, good.
put "$iio/in_voltage0_raw" '2060\n'
put "$iio/in_voltage19_raw" '4800\n'
put "$iio/in_voltage_offset" '0\n'
put "$iio/in_voltage_scale" '0.5\n'
put sys/class/thermal/thermal_zone0/temp '47250\n'

# 236 zero bytes, a product-code record (data 0x0005003C, index 0x2001, len 8, subindex 2), an
# empty record.
nvmem=sys/devices/platform/soc/5c005000.efuse/stm32-romem0/nvmem
if [ ! -e "$dir/$nvmem" ]; then
  mkdir -p "$(dirname "$dir/$nvmem")"
  { head -c 236 /dev/zero; printf '\x3c\x00\x05\x00\x01\x20\x08\x02'; head -c 8 /dev/zero; } \
    >"$dir/$nvmem"
fi

put proc/cpuinfo 'processor\t: 0\nmodel name\t: ARMv7 Processor rev 5 (v7l)\n\nprocessor\t: 1\nmodel name\t: ARMv7 Processor rev 5 (v7l)\n\nHardware\t: STM32 (Device Tree Support)\nRevision\t: 0000\nSerial\t\t: 002A00313438510A34343536\n'
put etc/os-release 'ID=controller\nNAME="Controller OS"\nVERSION="1.4"\nVERSION_ID=1.4\nPRETTY_NAME="Controller OS 1.4"\n'
put boot/extlinux/extlinux.conf 'menu title Select the boot mode\nTIMEOUT 20\nDEFAULT controller\nLABEL controller\n\tKERNEL /uImage\n\tFDTDIR /\n\tAPPEND root=/dev/mmcblk1p4 rootwait rw console=ttySTM0,115200\n'

# The reset-flag register of the reset and clock controller: a power-on reset.
if [ ! -e "$dir/dev/mem" ]; then
  mkdir -p "$dir/dev"
  truncate -s $((0x50001000)) "$dir/dev/mem"
  printf '\x15\x00\x00\x00' |
    dd of="$dir/dev/mem" bs=1 seek=$((0x50000408)) conv=notrunc status=none
fi

link proc/uptime /proc/uptime '12345.67 23456.78\n'
link proc/stat /proc/stat 'cpu  100 0 100 800 0 0 0 0 0 0\ncpu0 100 0 100 800 0 0 0 0 0 0\n'
link proc/meminfo /proc/meminfo 'MemTotal:        1017856 kB\nMemAvailable:     612344 kB\n'
link proc/mounts /proc/mounts '/dev/root / ext4 rw 0 0\n'

if [ -e /sys/class/net/lo/statistics ] && [ ! -e "$dir/sys/class/net/lan1" ]; then
  mkdir -p "$dir/sys/class/net"
  ln -s /sys/class/net/lo "$dir/sys/class/net/lan1"
fi
counters lan1 1048576 524288
counters lan2 73400320 9437184
counters usb0 20480 16384

put etc/systemd/network/lan1.network '[Match]\nName=lan1\n\n[Network]\nAddress=192.168.1.10/24\nGateway=192.168.1.1\nDNS=10.0.0.1 10.0.0.2\n'
put etc/systemd/network/lan2.network '[Match]\nName=lan2\n\n[Network]\nDHCP=yes\n'

# networkctl_json IFACE A.B.C.D PREFIX GATEWAY DNS: its status document.
networkctl_json() {
  local address=${2//./, } gateway=${4//./, } dns=${5//./, }
  cat <<JSON
{
  "Name" : "$1",
  "OperationalState" : "routable",
  "Addresses" : [
    {
      "Family" : 2,
      "Address" : [ $address ],
      "PrefixLength" : $3,
      "ConfigSource" : "DHCPv4",
      "ConfigProvider" : [ $gateway ]
    }
  ],
  "DNS" : [
    {
      "Family" : 2,
      "Address" : [ $dns ]
    }
  ]
}
JSON
}
mkdir -p "$dir/run/networkctl" "$dir/run/clockshim"
[ -e "$dir/run/networkctl/lan1.json" ] ||
  networkctl_json lan1 192.168.1.10 24 192.168.1.1 10.0.0.1 >"$dir/run/networkctl/lan1.json"
[ -e "$dir/run/networkctl/lan2.json" ] ||
  networkctl_json lan2 10.20.0.17 16 10.20.0.1 10.20.0.53 >"$dir/run/networkctl/lan2.json"
