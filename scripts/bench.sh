#!/usr/bin/env bash
# Builds and runs the benchmarks in a private namespace: scripts/bench.sh [--seconds S] [--rounds N]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
"$root/scripts/build.sh" "$root/build-bench" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTS=ON
exec "$root/tests/support/isolated.sh" "$root/build-bench/bench/odstore_bench" "$@"
