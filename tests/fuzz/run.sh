#!/usr/bin/env bash
# Builds the libFuzzer targets (clang++-16, ASan + UBSan) in their own build
# directory and runs each one for a bounded time, starting from its seed corpus
# in tests/fuzz/corpus/<target>/. Fails on any crash, sanitizer report, broken
# check, leak or slow input; prints the number of executions per target.
#
#   tests/fuzz/run.sh [seconds-per-target] [target...]
#
# The default is 20 s per target (what scripts/test.sh runs). A longer run:
#
#   FUZZ_SECONDS=600 tests/fuzz/run.sh
#
# New inputs found along the way are kept in $FUZZ_BUILD_DIR/corpus/<target>/
# (reused by the next run); a failing input is saved as
# $FUZZ_BUILD_DIR/artifacts/<target>-crash-* and can be replayed with
# `$FUZZ_BUILD_DIR/tests/fuzz/fuzz_<target> <file>`.
set -euo pipefail
cd "$(dirname "$0")/../.."

seconds=${1:-${FUZZ_SECONDS:-20}}
[ $# -gt 0 ] && shift
build=${FUZZ_BUILD_DIR:-build-fuzz}
cxx=${FUZZ_CXX:-clang++-16}

CXX=$cxx cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOSTRUNE_FUZZ=ON -DOSTRUNE_EXAMPLES=OFF >/dev/null
cmake --build "$build" -j "${FUZZ_BUILD_JOBS:-$(nproc)}" >/dev/null

if [ $# -gt 0 ]; then
  targets=("$@")
else
  targets=()
  for dir in tests/fuzz/corpus/*/; do targets+=("$(basename "$dir")"); done
fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
mkdir -p "$build/artifacts" "$build/logs"
failed=()
for target in "${targets[@]}"; do
  dict=tests/fuzz/json.dict
  [ -f "tests/fuzz/$target.dict" ] && dict=tests/fuzz/$target.dict
  mkdir -p "$build/corpus/$target"
  log=$build/logs/$target.log
  status=0
  "$build/tests/fuzz/fuzz_$target" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
    -dict="$dict" -artifact_prefix="$build/artifacts/$target-" \
    "$build/corpus/$target" "tests/fuzz/corpus/$target" >"$log" 2>&1 || status=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  if [ "$status" -ne 0 ]; then
    failed+=("$target")
    printf '%-22s FAILED (exit %s) after %s executions; log: %s\n' "$target" "$status" "${runs:-?}" "$log"
    grep -E 'ERROR|runtime error|fuzz check failed|Test unit written' "$log" | head -5 | sed 's/^/    /'
  else
    printf '%-22s %10s executions in %s s\n' "$target" "$runs" "$seconds"
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzzing failed: ${failed[*]}"
  exit 1
fi
echo "fuzzing passed"
