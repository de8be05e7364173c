#!/usr/bin/env bash
# Peak memory of verifying a build with many files (100,000 small files by
# default) against its stored manifest, under /usr/bin/time -v: the
# verification alone, and the verification followed by the manifest hash, as
# the installation check runs them. The files are small so that the manifest,
# not the hashing, is what is measured.
#
# With OSTRUNE_BASELINE_BENCH set to another build's verify_bench, the same
# measurements run with that binary too, for a before-and-after figure.
#
#   bench/verify_memory.sh [files]
set -euo pipefail

FILES=${1:-100000}

source "$(dirname "$0")/build_bench.sh"
build_bench verify_bench

root=$(mktemp -d /tmp/ostrune-verify-memory.XXXXXX)
trap 'rm -rf "$root"' EXIT
"$build/bench/verify_bench" generate "$root" 0 0 "$FILES" >/dev/null

# Peak RSS in MB of one run of the command.
peak_mb() {
    /usr/bin/time -v -o "$root/time.txt" "$@" >/dev/null
    awk '/Maximum resident set size/ { printf "%.1f", $NF / 1000 }' "$root/time.txt"
}

report() {
    local bench=$1 name=$2
    printf "%-36s verify %7s MB   verify and hash %7s MB\n" "$name" \
        "$(peak_mb "$bench" verify "$root" 1)" "$(peak_mb "$bench" verify-and-hash "$root")"
}

manifest=$(find "$root/manifests" -name '*.json')
echo "files: $FILES, manifest: $(awk -v b="$(stat -c %s "$manifest")" 'BEGIN { printf "%.1f MB", b / 1e6 }') of text"
report "$build/bench/verify_bench" "ostrune (peak RSS)"
if [[ -n "${OSTRUNE_BASELINE_BENCH:-}" ]]; then
    report "$OSTRUNE_BASELINE_BENCH" "baseline (peak RSS)"
fi
