#!/usr/bin/env bash
# Launch overhead: `ostrune launch` of a game that exits at once (a local
# development launch of a committed build, no crash handler) against starting
# the same game directly, runs interleaved in one session. The game is the
# sample game with no play time: it reads its session, reports startup and a
# clean shutdown, and exits, so the record stays healthy from run to run; run
# directly it is given a session directory of the same shape. Prints the medians,
# their ratio, the median overhead in ms, and the fsync and fdatasync calls of
# one launch (strace -f -c).
#
# Beside the overhead it prints the floor that durable writes set on the same
# filesystem, timed in every run: as many fsyncs as one launch makes (11 where
# strace is missing), each on a new small file and then on its directory. The
# shell cannot fsync, so one `sync` process does each pair; the time of
# starting as many `sync --version` is taken off.
#
#   bench/launch_overhead.sh [runs]
set -euo pipefail

RUNS=${1:-200}

source "$(dirname "$0")/build_bench.sh"
build_bench ostrune sample_game install_sample

work=$(mktemp -d "${TMPDIR:-/var/tmp}/ostrune-launch-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
root="$work/games/quick"
mkdir -p "$work/data"
install_bench_game "$build/examples/sample_game" "$root" quick
write_bench_state "$work/state.json" "$root" quick

session="$work/direct-session"
mkdir -p "$session"
printf '{"schema":1,"game_id":"quick","build_id":"b1","session_id":"s","session_token":"t","launch_mode":"direct","crash_upload_enabled":false,"update_state":"none"}\n' > "$session/session.json"
game=("$root/versions/b1/bin/game" --play-ms=0 "--zv-session-dir=$session")
launch=("$build/ostrune" launch --state "$work/state.json" --data-dir "$work/data" --game-id quick
        --allow-local-dev-launch -- --play-ms=0)
unset KOLVANE_BUNDLE_BIN_DIR

# Microseconds from bash's own clock, so timing forks nothing itself.
now_us() { local t=${EPOCHREALTIME/[.,]/}; echo "$t"; }

"${launch[@]}" >/dev/null 2>&1  # warm caches and directories

# The syncs of one launch, counted before the runs so that the floor makes as many.
syncs=11 counted=false
if command -v strace >/dev/null; then
    strace -f -c -e trace=fsync,fdatasync -o "$work/strace.txt" "${launch[@]}" >/dev/null
    syncs=$(awk '$NF == "fsync" || $NF == "fdatasync" { n += $4 } END { print n + 0 }' "$work/strace.txt")
    counted=true
fi
floor_dir="$work/floor"
mkdir -p "$floor_dir"
processes=$(((syncs + 1) / 2))

# One round of the floor: `syncs` fsyncs, a new file and then its directory per
# `sync` process. Prints its microseconds.
floor_round() {
    local run=$1 left=$syncs i=0 file t0
    t0=$(now_us)
    while [ "$left" -gt 0 ]; do
        file="$floor_dir/$run-$((i += 1))"
        printf '{"run":%d}\n' "$run" > "$file"
        if [ "$left" -ge 2 ]; then sync "$file" "$floor_dir"; else sync "$file"; fi
        left=$((left - 2))
    done
    echo $(($(now_us) - t0))
}
# The same number of `sync` processes that sync nothing.
fork_round() {
    local i t0
    t0=$(now_us)
    for ((i = 0; i < processes; i++)); do sync --version >/dev/null; done
    echo $(($(now_us) - t0))
}

direct=() ; launched=() ; floors=() ; forks=()
for run in $(seq "$RUNS"); do
    : > "$session/events.jsonl"
    t0=$(now_us); "${game[@]}" >/dev/null; t1=$(now_us)
    "${launch[@]}" >/dev/null; t2=$(now_us)
    direct+=($((t1 - t0))); launched+=($((t2 - t1)))
    f=$(floor_round "$run"); k=$(fork_round)
    floors+=($((f - k))); forks+=("$k")
done

median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
d=$(median "${direct[@]}")
l=$(median "${launched[@]}")
overheads=()
for i in "${!direct[@]}"; do overheads+=($((launched[i] - direct[i]))); done
o=$(median "${overheads[@]}")
floor=$(median "${floors[@]}")
fork=$(median "${forks[@]}")

echo "runs: $RUNS (interleaved), filesystem of the data: $(df -T "$work" | awk 'NR == 2 { print $2 }')"
assumed=""
$counted || assumed="; $syncs fsyncs assumed, without strace to count them"
awk -v d="$d" -v l="$l" -v o="$o" -v floor="$floor" -v fork="$fork" -v n="$processes" -v syncs="$syncs" \
    -v assumed="$assumed" 'BEGIN {
    printf "%-36s %8.2f ms\n", "game started directly (median)", d / 1000
    printf "%-36s %8.2f ms\n", "ostrune launch (median)", l / 1000
    printf "%-36s %8.2fx\n", "ratio", l / d
    printf "%-36s %8.2f ms\n", "median overhead per launch", o / 1000
    printf "%-36s %8.2f ms (median; %.2f ms for starting sync %d times taken off%s)\n",
           "durable-write floor (" syncs " fsyncs)", floor / 1000, fork / 1000, n, assumed
}'

if $counted; then
    for call in fsync fdatasync; do
        awk -v call="$call" '$NF == call { n = $4 } END { printf "%-36s %8d\n", call " calls per launch", n }' \
            "$work/strace.txt"
    done
fi
