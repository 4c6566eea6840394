#!/usr/bin/env bash
# Runs every test on a fresh machine: installs what is needed, builds with warnings as errors,
# runs the unit and integration tests, the unit tests again under AddressSanitizer and
# UndefinedBehaviorSanitizer, and each fuzz target for a short while (as many at once as there are
# cores). The benchmarks are built and run by scripts/bench.sh, in a tree of their own.
set -euo pipefail
usage="usage: scripts/test.sh
  Installs the missing packages, builds, and runs every test, the sanitizers and the fuzz targets
  (FUZZ_SECONDS each, default 5)."
case ${1:-} in
  -h | --help) echo "$usage"; exit 0 ;;
  ?*) echo "$usage" >&2; exit 2 ;;
esac
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)
fuzz_seconds=${FUZZ_SECONDS:-5}
san="$root/build-san"

"$root/scripts/setup.sh"

echo "== build"
"$root/scripts/build.sh" "$root/build" -DWERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_BENCH=OFF

# One clang tree holds both the sanitized unit tests and the fuzz targets: they share every
# library, so each is compiled once, watched by both sanitizers (and, where the fuzz targets run
# it, instrumented for libFuzzer). The integration tests mostly wait for their servers, daemons and
# time-outs, so that tree builds while they run, at the lowest priority: the tests get a processor
# whenever they want one. Its session is a scheduling group of its own where the kernel groups
# tasks by session (autogroup), and nice only ranks tasks within their group, so the group is set
# to nice 19 as well; without autogroup that write fails and nothing changes.
mkdir -p "$san"
san_build_log="$san/build.log"
BUILD_TARGET="unit_tests fuzz_targets" setsid nice -n 19 bash -c \
  'echo 19 2>/dev/null >/proc/self/autogroup || true; exec "$@"' _ "$root/scripts/build.sh" "$san" \
  -DWERROR=ON -DSANITIZE=ON -DBUILD_FUZZ=ON -DBUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
  -DREDISMODULE_H_FROM="$root/build/generated/redismodule" >"$san_build_log" 2>&1 &
san_build=$!  # leads a process group of its own: the build and every compiler it runs
# An early exit (a failed test, an interrupt) does not leave that build running.
trap 'kill -- -"$san_build" 2>/dev/null || true' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

echo "== unit and integration tests (the sanitized tree builds meanwhile)"
(cd "$root/build" && ctest -j"$jobs" --output-on-failure) | tee "$root/build/ctest.log"

echo "== build under ASan and UBSan"
san_built=0
wait "$san_build" || san_built=$?
trap - EXIT INT TERM
cat "$san_build_log"
[ "$san_built" -eq 0 ] || exit "$san_built"

echo "== unit tests under ASan and UBSan"
(cd "$san" && ASAN_OPTIONS=detect_leaks=1 ctest -j"$jobs" -L unit --output-on-failure) \
  | tee "$san/ctest.log"

echo "== fuzz targets (${fuzz_seconds}s each)"
# One target: its log in build-san/<name>.log, and build-san/<name>.failed when it found a fault.
fuzz_one() {
  local target=$1 name corpus
  name=$(basename "$target")
  corpus="$san/corpus/$name"
  mkdir -p "$corpus"
  "$target" -max_total_time="$fuzz_seconds" -print_final_stats=0 "$corpus" "$root/fuzz/seeds" \
    >"$san/$name.log" 2>&1 || touch "$san/$name.failed"
}
rm -f "$san"/*.failed
fuzzed=0
for target in "$san"/fuzz/fuzz_*; do
  [ -x "$target" ] || continue
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  fuzz_one "$target" &
  fuzzed=$((fuzzed + 1))
done
wait
fuzz_failed=0
for marker in "$san"/*.failed; do
  [ -e "$marker" ] || continue
  name=$(basename "$marker" .failed)
  tail -n 40 "$san/$name.log"
  echo "fuzz target $name failed"
  fuzz_failed=1
done
[ "$fuzz_failed" -eq 0 ] || exit 1
echo "fuzz: $fuzzed targets ran clean"

passed=0
failed=0
for log in "$root/build/ctest.log" "$san/ctest.log"; do
  line=$(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "$log" | tail -n 1)
  total=$(sed -E 's/.*out of ([0-9]+).*/\1/' <<<"$line")
  bad=$(sed -E 's/.*passed, ([0-9]+) tests failed.*/\1/' <<<"$line")
  passed=$((passed + total - bad))
  failed=$((failed + bad))
done
echo "summary: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
