#!/usr/bin/env bash
# A long fuzz campaign: runs each named target (default: all) for RUNS executions with the trace
# off, one per processor at a time, then replays every input the campaign kept through the
# AddressSanitizer build.
#
# The campaign build (build-fuzz-ub) carries UndefinedBehaviorSanitizer only, which runs about
# 10 to 30 % more executions a second than AddressSanitizer (twice as many while every empty
# read threw an exception). The replay catches what AddressSanitizer and LeakSanitizer would
# have seen on every input that reached new code.
#   fuzz/campaign.sh RUNS [target...]
# KORVAN_FUZZ_FORK=N runs each target over N processes (libFuzzer's fork mode), for targets as
# slow as the steps one: KORVAN_FUZZ_FORK=12 fuzz/campaign.sh 10000000 fuzz_daemon_steps
set -euo pipefail
cd "$(dirname "$0")/.."
runs="${1:?usage: fuzz/campaign.sh RUNS [target...]}"
shift
work=.fuzz-work/campaign

cmake -S . -B build-fuzz-ub -DCMAKE_CXX_COMPILER=clang++ -DKORVAN_FUZZ=ON -DKORVAN_TESTS=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVAN_FUZZ_SANITIZERS=undefined >/dev/null
cmake --build build-fuzz-ub -j2 --target fuzz_targets
cmake -S . -B build-fuzz -DCMAKE_CXX_COMPILER=clang++ -DKORVAN_FUZZ=ON -DKORVAN_TESTS=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-fuzz -j2 --target fuzz_targets

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for seeds in fuzz/corpus/*/; do targets+=("$(basename "$seeds")"); done
fi

export KORVAN_FUZZ_TRACE=0
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
# Inputs longer than the largest message and some room after it only repeat what shorter ones
# reach, and each byte costs time on the serial paths.
max_len=2304
forks="${KORVAN_FUZZ_FORK:-}"
fork_options=()
[ -n "$forks" ] && fork_options=(-fork="$forks")
campaign() {
  local target=$1
  mkdir -p "$work/$target" "$work/artifacts/$target"
  # New inputs go to the first directory, so the seed corpus is only read.
  build-fuzz-ub/fuzz/"$target" "$work/$target" "fuzz/corpus/$target" -runs="$runs" \
    "${fork_options[@]}" -max_len=$max_len -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$work/artifacts/$target/" >"$work/$target.log" 2>&1 ||
    { tail -n 60 "$work/$target.log"; return 1; }
  # A forked run reports its executions as the iterations it fuzzed for.
  echo "$target: $(grep -E '^stat::number_of_executed_units|^INFO: fuzzed for' "$work/$target.log" | tail -n 1)"
  build-fuzz/fuzz/"$target" -runs=0 -max_len=$max_len "$work/$target" "fuzz/corpus/$target" \
    >"$work/$target.replay.log" 2>&1 || { tail -n 60 "$work/$target.replay.log"; return 1; }
  echo "$target: $(ls "$work/$target" | wc -l) kept inputs replayed under AddressSanitizer"
}

# One target per processor at a time, in the order given.
slots=$(nproc)
[ -n "$forks" ] && slots=$(((slots + forks - 1) / forks))
failed=0
running=0
for target in "${targets[@]}"; do
  if [ "$running" -ge "$slots" ]; then
    wait -n || failed=1
    running=$((running - 1))
  fi
  echo "== $target: $runs executions"
  campaign "$target" &
  running=$((running + 1))
done
while [ "$running" -gt 0 ]; do
  wait -n || failed=1
  running=$((running - 1))
done
[ "$failed" -eq 0 ] || { echo "fuzz campaign: a finding (inputs under $work/artifacts/)" >&2; exit 1; }
echo "fuzz campaign: ${targets[*]}: $runs executions each, no finding"
