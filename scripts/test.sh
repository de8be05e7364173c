#!/usr/bin/env bash
# Installs the dependencies, then checks everything:
#   plain build (RelWithDebInfo), its whole test suite: the fault-injection,
#     kill and race tests (CTest label `faults`), then the others;
#   AddressSanitizer + UndefinedBehaviorSanitizer build, its test suite without
#     the fault tests;
#   every fuzz target for 20 s (tests/fuzz/run.sh).
#
# Test suites spend most of their time waiting on the programs they start, so
# each one but the fault tests runs in the background while the next build
# compiles; builds run at the lowest priority, so that they do not disturb the
# tests' timing. A build's progress is shown as it goes; a suite's output is
# shown in full once the build beside it is done. A failing stage does not
# stop the stages that do not depend on it; the last lines sum up every stage,
# and the exit status is non-zero if any stage failed.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

jobs=$(nproc)
# A build directory keeps the generator it was made with; new ones use Ninja,
# which starts compiling a target's sources before its libraries are linked.
if command -v ninja >/dev/null; then
  export CMAKE_GENERATOR=${CMAKE_GENERATOR:-Ninja}
fi
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

summary=()
failed_names=()
failures=0
passed=0
failed=0
skipped=0

# record NAME STATUS SECONDS: one line of the closing summary.
record() {
  if [ "$2" -eq 0 ]; then
    summary+=("$(printf '%-16s passed  %4d s' "$1" "$3")")
  else
    summary+=("$(printf '%-16s FAILED  %4d s  (exit %d)' "$1" "$3" "$2")")
    failures=$((failures + 1))
  fi
}

# stage NAME COMMAND...: runs one step in the foreground.
stage() {
  local name=$1 start=$SECONDS status=0
  shift
  echo "== $name"
  "$@" || status=$?
  record "$name" "$status" $((SECONDS - start))
  return "$status"
}

# background NAME LOG COMMAND...: starts a step whose output goes to LOG;
# finish NAME shows that output and records the outcome.
declare -A bg_pid bg_log
background() {
  local name=$1 log=$2
  shift 2
  echo "== $name: running beside the next build, its output follows that build"
  mkdir -p "$(dirname "$log")"
  (
    start=$SECONDS status=0
    "$@" >"$log" 2>&1 || status=$?
    echo $((SECONDS - start)) >"$log.seconds"
    exit "$status"
  ) &
  bg_pid[$name]=$!
  bg_log[$name]=$log
}
finish() {
  local name=$1 status=0
  [ -n "${bg_pid[$name]:-}" ] || return 0
  wait "${bg_pid[$name]}" || status=$?
  echo "== $name"
  cat "${bg_log[$name]}"
  record "$name" "$status" "$(cat "${bg_log[$name]}.seconds")"
  count_tests "$name" "${bg_log[$name]}"
}

# count_tests NAME LOG: adds ctest's counts ("N% tests passed, F tests failed
# out of T" and the skipped tests it lists) to the totals, and the names of
# the failed tests to the closing summary.
count_tests() {
  local line total fail skip
  mapfile -t -O "${#failed_names[@]}" failed_names < <(
    awk -v suite="$1" '/^The following tests FAILED:/ { f = 1; next }
                       f && /^[[:space:]]/ { sub(/^[[:space:]]+/, ""); print suite ": " $0; next }
                       { f = 0 }' "$2")
  line=$(grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' "$2" | tail -n 1) || return 0
  fail=$(sed -E 's/.* ([0-9]+) tests? failed out of.*/\1/' <<<"$line")
  total=$(sed -E 's/.*out of ([0-9]+).*/\1/' <<<"$line")
  skip=$(grep -cE '^[[:space:]]*[0-9]+ - .* \(Skipped\)$' "$2" || true)
  passed=$((passed + total - fail - skip))
  failed=$((failed + fail))
  skipped=$((skipped + skip))
}

build() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  nice -n 19 cmake --build "$dir" -j "$jobs"
}

suite() {
  ctest --test-dir "$1" --output-on-failure -j "$jobs" "${@:2}"
}

# The fault tests race programs against each other and kill them at chosen
# moments: they run with nothing compiling beside them.
faults() {
  local log=build/Testing/faults.log status=0
  mkdir -p build/Testing
  suite build -L faults | tee "$log" || status=$?
  count_tests "fault tests" "$log"
  return "$status"
}

fuzz() {
  local log=build-fuzz/logs/summary.log status=0
  mkdir -p build-fuzz/logs
  tests/fuzz/run.sh | tee "$log" || status=$?
  passed=$((passed + $(grep -c ' executions in ' "$log" || true)))
  failed=$((failed + $(grep -c ' FAILED (exit ' "$log" || true)))
  mapfile -t -O "${#failed_names[@]}" failed_names < <(grep ' FAILED (exit ' "$log" | sed 's/^/fuzzing: /')
  return "$status"
}

if stage "plain build" build build; then
  stage "fault tests" faults || true
  background "plain tests" build/Testing/suite.log suite build -LE faults
fi

# The sanitizer tree leaves out what it does not run: the fault tests (they
# drive the built programs from outside, which the plain build covers), the
# sample game and the benchmarks.
if stage "sanitizer build" build build-asan -DOSTRUNE_SANITIZE=ON -DOSTRUNE_FAULT_TESTS=OFF -DOSTRUNE_EXAMPLES=OFF; then
  background "sanitizer tests" build-asan/Testing/suite.log suite build-asan -LE faults
fi
finish "plain tests"

fuzz_built=true
stage "fuzz build" nice -n 19 tests/fuzz/run.sh --build-only || fuzz_built=false
finish "sanitizer tests"

# The fuzz targets run alone: each keeps a core busy for its whole time.
if $fuzz_built; then
  stage "fuzzing" fuzz || true
fi

echo
echo "== summary"
printf '  %s\n' "${summary[@]}"
[ ${#failed_names[@]} -eq 0 ] || printf '  failed: %s\n' "${failed_names[@]}"
if [ "$failures" -eq 0 ]; then
  echo "all checks passed"
else
  echo "$failures stage(s) FAILED"
fi
# The closing line in the plain form that CI reads.
echo "tests: $passed passed, $failed failed, $skipped skipped"
[ "$failures" -eq 0 ]
