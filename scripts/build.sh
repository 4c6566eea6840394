#!/usr/bin/env bash
# Configures and builds one build tree: scripts/build.sh [BUILD_DIR [cmake options...]]
# BUILD_TARGET names one target to build instead of everything.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
shift || true
cmake -S "$root" -B "$build" -G Ninja "$@" >/dev/null
cmake --build "$build" ${BUILD_TARGET:+--target "$BUILD_TARGET"}
