#!/usr/bin/env bash
# Verification of a generated build (about 1 GiB in 1,000 files plus 10,000
# small files) next to sha256sum and openssl dgst over the same files, all
# single-threaded, page cache warm, best of three runs each.
#
#   bench/verify_bench.sh [large files] [large file bytes] [small files]
set -euo pipefail

LARGE_FILES=${1:-1000}
LARGE_BYTES=${2:-1073741}
SMALL_FILES=${3:-10000}
RUNS=3

src=$(cd "$(dirname "$0")/.." && pwd)
build="$src/build-bench"
cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=Release -DOSTRUNE_BENCH=ON -DOSTRUNE_TESTS=OFF >/dev/null
cmake --build "$build" -j4 --target verify_bench >/dev/null

root=$(mktemp -d /tmp/ostrune-verify-bench.XXXXXX)
trap 'rm -rf "$root"' EXIT

"$build/bench/verify_bench" generate "$root" "$LARGE_FILES" "$LARGE_BYTES" "$SMALL_FILES"
files="$root/files.list"
(cd "$root/versions" && find . -type f -print0 | sort -z) > "$files"
# Warm the page cache so every tool reads from memory.
(cd "$root/versions" && xargs -0 -a "$files" cat > /dev/null)

best_of() {
    local best=""
    for _ in $(seq "$RUNS"); do
        local start end
        start=$(date +%s%N)
        "$@" > /dev/null
        end=$(date +%s%N)
        local t=$(( end - start ))
        if [[ -z "$best" || $t -lt $best ]]; then best=$t; fi
    done
    echo "$best"
}

read -r ours_s bytes < <("$build/bench/verify_bench" verify "$root" "$RUNS")
ours_ns=$(awk -v s="$ours_s" 'BEGIN { printf "%d", s * 1e9 }')
sha_ns=$(cd "$root/versions" && best_of xargs -0 -a "$files" sha256sum)
ssl_ns=$(cd "$root/versions" && best_of xargs -0 -a "$files" openssl dgst -sha256)
speed=$(openssl speed -seconds 2 -bytes 65536 -evp sha256 2>/dev/null | awk '/^sha256/ { print $2 }')

report() {
    awk -v name="$1" -v ns="$2" -v bytes="$bytes" -v base="$ssl_ns" \
        'BEGIN { printf "%-34s %8.3f s %9.1f MB/s %6.2fx openssl dgst\n", name, ns / 1e9, bytes / (ns / 1e9) / 1e6, base / ns }'
}
echo "files: $(tr -cd '\0' < "$files" | wc -c), bytes: $bytes"
report "ostrune verify_installed_build" "$ours_ns"
report "sha256sum" "$sha_ns"
report "openssl dgst -sha256" "$ssl_ns"
echo "openssl speed -evp sha256 (64 KiB blocks, no I/O): $speed"
