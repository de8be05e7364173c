#!/usr/bin/env bash
# Installs the dependencies, then checks everything:
#   plain build (RelWithDebInfo), its whole test suite with the fault-injection,
#     kill and race tests (CTest label `faults`);
#   AddressSanitizer + UndefinedBehaviorSanitizer build, its test suite without
#     the fault tests;
#   every fuzz target for 20 s (tests/fuzz/run.sh).
# A failing stage does not stop the stages that do not depend on it; the last
# lines sum up every stage, and the exit status is non-zero if any failed.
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
passed=0
failed=0
failures=0

# stage NAME COMMAND...: runs one step, records its outcome and wall time.
stage() {
  local name=$1 start=$SECONDS status=0
  shift
  echo "== $name"
  "$@" || status=$?
  local line
  if [ "$status" -eq 0 ]; then
    line=$(printf '%-22s passed   %4d s' "$name" $((SECONDS - start)))
  else
    line=$(printf '%-22s FAILED   %4d s  (exit %d)' "$name" $((SECONDS - start)) "$status")
    failures=$((failures + 1))
  fi
  summary+=("$line")
  return "$status"
}

# run_tests DIR CTEST-ARGS...: runs a suite and adds its counts to the totals.
run_tests() {
  local dir=$1 log status=0
  shift
  log=$dir/Testing/test-output.log
  mkdir -p "$dir/Testing"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" "$@" 2>&1 | tee "$log" || status=$?
  count_tests "$log"
  return "$status"
}

# count_tests LOG: reads ctest's "N% tests passed, F tests failed out of T".
count_tests() {
  local line total fail
  line=$(grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' "$1" | tail -n 1) || return 0
  fail=$(sed -E 's/.* ([0-9]+) tests? failed out of.*/\1/' <<<"$line")
  total=$(sed -E 's/.*out of ([0-9]+).*/\1/' <<<"$line")
  passed=$((passed + total - fail))
  failed=$((failed + fail))
}

# fuzz: runs every fuzz target; each counts as one test in the totals.
fuzz() {
  local log=build-fuzz/logs/summary.log status=0
  mkdir -p build-fuzz/logs
  tests/fuzz/run.sh | tee "$log" || status=$?
  passed=$((passed + $(grep -c ' executions in ' "$log" || true)))
  failed=$((failed + $(grep -c ' FAILED (exit ' "$log" || true)))
  return "$status"
}

configure() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
}

build() {
  local dir=$1
  shift
  configure "$dir" "$@" && cmake --build "$dir" -j "$jobs"
}

if stage "plain build" build build; then
  stage "plain tests" run_tests build || true
fi

# The sanitizer tree leaves out what it does not run: the fault tests (they
# drive built programs from outside, which the plain build already covers),
# the sample game and the benchmarks.
if stage "sanitizer build" build build-asan -DOSTRUNE_SANITIZE=ON -DOSTRUNE_FAULT_TESTS=OFF -DOSTRUNE_EXAMPLES=OFF; then
  stage "sanitizer tests" run_tests build-asan -LE faults || true
fi

if stage "fuzz build" tests/fuzz/run.sh --build-only; then
  stage "fuzzing" fuzz || true
fi

echo
echo "== summary"
printf '  %s\n' "${summary[@]}"
if [ "$failures" -eq 0 ]; then
  echo "all checks passed: $passed passed, $failed failed"
else
  echo "$failures stage(s) FAILED: $passed passed, $failed failed"
  exit 1
fi
