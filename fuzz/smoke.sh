#!/usr/bin/env bash
# Builds the fuzz targets with clang in build-fuzz and runs each for a few seconds (default 20)
# from its seed corpus. Exits non-zero on any finding: a crash, a sanitizer report, a leak, a
# time-out or a broken invariant. New inputs go to .fuzz-work/, never into the seed corpus.
#   fuzz/smoke.sh [seconds]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-20}"
build=build-fuzz
work=.fuzz-work

cmake -S . -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DKORVAN_FUZZ=ON -DKORVAN_TESTS=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j2 --target fuzz_targets

targets=()
for seeds in fuzz/corpus/*/; do
  target=$(basename "$seeds")
  [ -x "$build/fuzz/$target" ] && targets+=("$target")
done
[ ${#targets[@]} -gt 0 ] || { echo "no fuzz target was built" >&2; exit 1; }

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
failed=()
for target in "${targets[@]}"; do
  mkdir -p "$work/$target" "$work/artifacts/$target"
  echo "== $target for ${seconds}s"
  if ! "$build/fuzz/$target" "$work/$target" "fuzz/corpus/$target" \
      -max_total_time="$seconds" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$work/artifacts/$target/" \
      >"$work/$target.log" 2>&1; then
    tail -n 60 "$work/$target.log"
    failed+=("$target")
  fi
  grep -E '^stat::number_of_executed_units|^Done [0-9]+ runs' "$work/$target.log" || true
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz findings in: ${failed[*]} (inputs under $work/artifacts/)" >&2
  exit 1
fi
echo "fuzz smoke run: ${#targets[@]} targets, no finding"
