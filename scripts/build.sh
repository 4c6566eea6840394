#!/usr/bin/env bash
# Configures and builds one build tree: scripts/build.sh [BUILD_DIR [cmake options...]]
# BUILD_TARGET names the targets to build (separated by spaces) instead of everything.
set -euo pipefail
usage="usage: scripts/build.sh [BUILD_DIR [CMAKE_OPTION...]]
  Configures and builds BUILD_DIR (default build/) with Ninja, through ccache when present.
  BUILD_TARGET=\"a b\" builds only those targets."
case ${1:-} in
  -h | --help) echo "$usage"; exit 0 ;;
  -*) echo "$usage" >&2; exit 2 ;;
esac
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
shift || true
launcher=()
if command -v ccache >/dev/null; then
  # Paths below the checkout are hashed relative to it, and the build directory not at all, so a
  # fresh clone on the same machine reuses what an earlier one compiled.
  export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=true CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-10G}
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S "$root" -B "$build" -G Ninja "${launcher[@]}" "$@" >/dev/null
targets=()
[ -z "${BUILD_TARGET:-}" ] || read -ra targets <<<"$BUILD_TARGET"
cmake --build "$build" ${targets[@]:+--target "${targets[@]}"}
