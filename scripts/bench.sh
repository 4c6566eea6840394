#!/usr/bin/env bash
# Builds and runs the benchmarks, one after the other, each in a private namespace:
# scripts/bench.sh [--seconds S] [--rounds N] (changecast_bench also takes --latency-seconds S,
# --rate W and --burst N; controller_budget --idle-seconds S, --controller-cores LIST and
# --load-cores LIST; each program ignores the options it does not know). BENCHES="a b"
# runs only those. Exits 1 when a benchmark failed or missed a target.
set -euo pipefail
usage="usage: scripts/bench.sh [--seconds S] [--rounds N] [OPTION...]
  Installs the missing packages, builds the benchmarks in build-bench/ and runs them
  (BENCHES=\"a b\" runs only those); every option goes to every benchmark, which ignores those
  it does not know."
for arg in "$@"; do
  case $arg in
    -h | --help) echo "$usage"; exit 0 ;;
  esac
done
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
"$root/scripts/build.sh" "$root/build-bench" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTS=ON -DWERROR=OFF
all=(odstore_bench thread_writer_bench changecast_bench redis_client_bench regplan_bench
     odweave_bench regrelay_bench regrelay_client_bench rtu_bench nodeherald_query_bench
     nodeherald_can_bench nodeherald_broker_bench nodeherald_cpu_bench nodeherald_pdo_bench
     nodeherald_tpdo_bench nodeherald_sdo_bench keyhooks_bench cyclehost_bench corelink_bench)
all+=(cyclehost_ide_bench controller_budget)
read -r -a benches <<<"${BENCHES:-${all[*]}}"
failed=()
for bench in "${benches[@]}"; do
  "$root/tests/support/isolated.sh" "$root/build-bench/bench/$bench" "$@" || failed+=("$bench")
  echo
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "missed or failed: ${failed[*]}"
  exit 1
fi
