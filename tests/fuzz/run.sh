#!/usr/bin/env bash
# Builds the libFuzzer targets (clang++-16, ASan + UBSan) in their own build
# directory and runs them all at the same time, each for a bounded time,
# starting from its seed corpus in tests/fuzz/corpus/<target>/. Fails on any
# crash, sanitizer report, broken check, leak or slow input; prints the number
# of executions per target.
#
#   tests/fuzz/run.sh [seconds-per-target] [target...]
#   tests/fuzz/run.sh --build-only [target...]
#
# A first argument that is a whole number is the time; any other names a
# target, and the time is then FUZZ_SECONDS, 20 s when unset (what
# scripts/test.sh runs). A longer run:
#
#   FUZZ_SECONDS=600 tests/fuzz/run.sh
#
# The targets are the folders of tests/fuzz/corpus/; without any named, all
# of them. A time that is not a positive whole number, or a name that is no
# target, is a usage error (exit 2) before anything is built.
#
# New inputs found along the way are kept in $FUZZ_BUILD_DIR/corpus/<target>/
# (reused by the next run); a failing input is saved as
# $FUZZ_BUILD_DIR/artifacts/<target>-crash-* and can be replayed with
# `$FUZZ_BUILD_DIR/tests/fuzz/fuzz_<target> <file>`.
set -euo pipefail
cd "$(dirname "$0")/../.."

usage_error() {
  echo "tests/fuzz/run.sh: $1; usage: tests/fuzz/run.sh [seconds-per-target] [target...], or --build-only [target...]" >&2
  exit 2
}
whole_number() { [[ $1 =~ ^[0-9]+$ ]]; }

known=()
for dir in tests/fuzz/corpus/*/; do known+=("$(basename "$dir")"); done
is_target() {
  local name
  for name in "${known[@]}"; do [ "$name" = "$1" ] && return 0; done
  return 1
}

build_only=false
if [ "${1:-}" = --build-only ]; then
  build_only=true
  shift
fi
if ! $build_only; then
  # No target's name is a number, so a first argument that is one is the time.
  if whole_number "${1:-}"; then
    seconds=$1 source_of_time="the time per target"
    shift
  else
    seconds=${FUZZ_SECONDS:-20} source_of_time=FUZZ_SECONDS
  fi
  # A time of 0 would let libFuzzer run without end.
  whole_number "$seconds" && [[ $seconds =~ [1-9] ]] ||
    usage_error "$source_of_time must be a positive whole number of seconds, not '$seconds'"
fi
build=${FUZZ_BUILD_DIR:-build-fuzz}
cxx=${FUZZ_CXX:-clang++-16}

if [ $# -gt 0 ]; then
  targets=("$@")
  for target in "${targets[@]}"; do
    is_target "$target" || usage_error "no fuzz target '$target' (there are ${known[*]})"
  done
else
  targets=("${known[@]}")
fi

# Only the fuzz programs asked for are built, with the build's progress shown.
CXX=$cxx cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOSTRUNE_FUZZ=ON -DOSTRUNE_EXAMPLES=OFF >/dev/null
cmake --build "$build" -j "${FUZZ_BUILD_JOBS:-$(nproc)}" --target "${targets[@]/#/fuzz_}"
$build_only && exit 0

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
mkdir -p "$build/artifacts" "$build/logs"

# Each target runs for a bounded wall time, so they all run at once: the whole
# run takes about `seconds` however many targets there are.
fuzz_one() {
  local target=$1 dict=tests/fuzz/json.dict
  [ -f "tests/fuzz/$target.dict" ] && dict=tests/fuzz/$target.dict
  mkdir -p "$build/corpus/$target"
  "$build/tests/fuzz/fuzz_$target" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
    -dict="$dict" -artifact_prefix="$build/artifacts/$target-" \
    "$build/corpus/$target" "tests/fuzz/corpus/$target" >"$build/logs/$target.log" 2>&1
}
echo "fuzzing ${#targets[@]} targets for $seconds s each, all at once"
pids=()
for target in "${targets[@]}"; do
  fuzz_one "$target" &
  pids+=($!)
done

failed=()
for i in "${!targets[@]}"; do
  target=${targets[$i]}
  log=$build/logs/$target.log
  status=0
  wait "${pids[$i]}" || status=$?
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
