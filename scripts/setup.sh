#!/usr/bin/env bash
# Installs every Debian package the project needs to build, run and test. Idempotent: only
# missing packages are installed.
set -euo pipefail
case ${1:-} in
  -h | --help) echo "usage: scripts/setup.sh   (installs the missing Debian packages, as root or with sudo)"; exit 0 ;;
  ?*) echo "usage: scripts/setup.sh" >&2; exit 2 ;;
esac

packages=(
  build-essential cmake ninja-build pkg-config git ccache
  clang-14 libclang-rt-14-dev lld clang-format
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  redis-server redis-tools
  libboost1.81-dev libhiredis-dev libspdlog-dev libfmt-dev
  nlohmann-json3-dev libtomlplusplus-dev libcli11-dev libssl-dev
  util-linux iproute2 socat python3 ca-certificates
  mbpoll python3-pymodbus python3-serial python3-serial-asyncio libmodbus-dev
  python3-can
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
