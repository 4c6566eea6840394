#!/usr/bin/env bash
# Builds and runs the benchmarks, one after the other, each in a private namespace:
# scripts/bench.sh [--seconds S] [--rounds N] (changecast_bench also takes --latency-seconds S,
# --rate W and --burst N; each program ignores the options it does not know)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
"$root/scripts/build.sh" "$root/build-bench" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTS=ON -DWERROR=OFF
"$root/tests/support/isolated.sh" "$root/build-bench/bench/odstore_bench" "$@"
echo
"$root/tests/support/isolated.sh" "$root/build-bench/bench/thread_writer_bench" "$@"
echo
"$root/tests/support/isolated.sh" "$root/build-bench/bench/changecast_bench" "$@"
echo
"$root/tests/support/isolated.sh" "$root/build-bench/bench/redis_client_bench" "$@"
echo
"$root/tests/support/isolated.sh" "$root/build-bench/bench/regplan_bench" "$@"
echo
"$root/tests/support/isolated.sh" "$root/build-bench/bench/odweave_bench" "$@"
echo
"$root/tests/support/isolated.sh" "$root/build-bench/bench/regrelay_bench" "$@"
echo
"$root/tests/support/isolated.sh" "$root/build-bench/bench/regrelay_client_bench" "$@"
echo
"$root/tests/support/isolated.sh" "$root/build-bench/bench/rtu_bench" "$@"
echo
"$root/tests/support/isolated.sh" "$root/build-bench/bench/nodeherald_query_bench" "$@"
echo
"$root/tests/support/isolated.sh" "$root/build-bench/bench/nodeherald_can_bench" "$@"
echo
"$root/tests/support/isolated.sh" "$root/build-bench/bench/nodeherald_broker_bench" "$@"
echo
"$root/tests/support/isolated.sh" "$root/build-bench/bench/corelink_bench" "$@"
echo
exec "$root/tests/support/isolated.sh" "$root/build-bench/bench/nodeherald_cpu_bench" "$@"
