#!/usr/bin/env bash
# Fault injection under strace, kills at random moments and races, against the
# programs of a built tree. Usage: tests/faults/run.sh BUILD_DIR
set -euo pipefail
build=${1:?usage: tests/faults/run.sh BUILD_DIR}
exec "$build/tests/tests_faults" --gtest_brief=1
