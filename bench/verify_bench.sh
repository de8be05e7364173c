#!/usr/bin/env bash
# Verification of a generated build (about 1 GiB in 1,000 files plus 10,000
# small files) next to sha256sum and openssl dgst over the same files, all
# single-threaded, page cache warm. The tools take turns within each round, so
# a load that comes and goes on the machine falls on all of them alike; each
# gets its best and median time over the rounds, with the spread
# ((slowest - fastest) / median) as a measure of the noise.
#
# With OSTRUNE_BASELINE_BENCH set to another build's verify_bench, that build
# takes its turn in every round too, for a before-and-after figure.
#
#   bench/verify_bench.sh [large files] [large file bytes] [small files]
#   ROUNDS=9 bench/verify_bench.sh
set -euo pipefail

LARGE_FILES=${1:-1000}
LARGE_BYTES=${2:-1073741}
SMALL_FILES=${3:-10000}
ROUNDS=${ROUNDS:-5}

source "$(dirname "$0")/build_bench.sh"
build_bench verify_bench

root=$(mktemp -d /tmp/ostrune-verify-bench.XXXXXX)
trap 'rm -rf "$root"' EXIT

"$build/bench/verify_bench" generate "$root" "$LARGE_FILES" "$LARGE_BYTES" "$SMALL_FILES"
files="$root/files.list"
(cd "$root/versions" && find . -type f -print0 | sort -z) > "$files"
# Warm the page cache so every tool reads from memory.
(cd "$root/versions" && xargs -0 -a "$files" cat > /dev/null)

# Nanoseconds of one run of a command.
timed() {
    local start end
    start=$(date +%s%N)
    "$@" > /dev/null
    end=$(date +%s%N)
    echo $(( end - start ))
}

# Nanoseconds of one verification, timed inside the program.
verify_ns() {
    local seconds
    read -r seconds bytes < <("$1" verify "$root" 1)
    awk -v s="$seconds" 'BEGIN { printf "%.0f", s * 1e9 }'
}

names=("ostrune verify_installed_build")
[[ -n "${OSTRUNE_BASELINE_BENCH:-}" ]] && names+=("baseline verify_installed_build")
names+=("sha256sum" "openssl dgst -sha256")
declare -A times
bytes=0
for _ in $(seq "$ROUNDS"); do
    times[0]+="$(verify_ns "$build/bench/verify_bench") "
    i=1
    if [[ -n "${OSTRUNE_BASELINE_BENCH:-}" ]]; then
        times[1]+="$(verify_ns "$OSTRUNE_BASELINE_BENCH") "
        i=2
    fi
    times[$i]+="$(cd "$root/versions" && timed xargs -0 -a "$files" sha256sum) "
    times[$((i + 1))]+="$(cd "$root/versions" && timed xargs -0 -a "$files" openssl dgst -sha256) "
done
read -r _ bytes < <("$build/bench/verify_bench" verify "$root" 1)
last=$(( ${#names[@]} - 1 ))

# "<best> <median> <spread>" of a list of nanosecond figures.
stats() {
    tr ' ' '\n' <<<"$1" | grep . | sort -n | awk '{ v[NR] = $1 } END {
        m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
        printf "%.0f %.0f %.3f\n", v[1], m, (v[NR] - v[1]) / m }'
}
read -r ssl_best ssl_median _ < <(stats "${times[$last]}")

echo "files: $(tr -cd '\0' < "$files" | wc -c), bytes: $bytes, rounds: $ROUNDS (tools interleaved)"
printf "%-32s %9s %9s %10s %7s %19s\n" "" "best" "median" "MB/s" "spread" "x openssl (best/med)"
for i in "${!names[@]}"; do
    read -r best median spread < <(stats "${times[$i]}")
    awk -v name="${names[$i]}" -v b="$best" -v m="$median" -v s="$spread" -v bytes="$bytes" \
        -v sb="$ssl_best" -v sm="$ssl_median" 'BEGIN {
        printf "%-32s %7.3f s %7.3f s %10.1f %6.1f%% %9.2fx %7.2fx\n", name, b / 1e9, m / 1e9, bytes / (b / 1e9) / 1e6,
            s * 100, sb / b, sm / m }'
done
speed=$(openssl speed -seconds 2 -bytes 65536 -evp sha256 2>/dev/null | awk '/^sha256/ { print $2 }')
echo "openssl speed -evp sha256 (64 KiB blocks, no I/O): $speed"
