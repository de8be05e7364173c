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
# filesystem, timed in every run by bench/durable_writes: as many fsyncs as one
# launch makes (11 where strace is missing), each on a new small file and then
# on its directory.
#
#   bench/launch_overhead.sh [runs]
set -euo pipefail

RUNS=${1:-200}

source "$(dirname "$0")/build_bench.sh"
build_bench ostrune sample_game install_sample durable_writes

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

direct=() ; launched=() ; floors=()
for run in $(seq "$RUNS"); do
    : > "$session/events.jsonl"
    t0=$(now_us); "${game[@]}" >/dev/null; t1=$(now_us)
    "${launch[@]}" >/dev/null; t2=$(now_us)
    direct+=($((t1 - t0))); launched+=($((t2 - t1)))
    mkdir -p "$floor_dir/$run"
    floors+=("$("$build/bench/durable_writes" "$floor_dir/$run" "$syncs")")
done

median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
d=$(median "${direct[@]}")
l=$(median "${launched[@]}")
overheads=()
for i in "${!direct[@]}"; do overheads+=($((launched[i] - direct[i]))); done
o=$(median "${overheads[@]}")
floor=$(median "${floors[@]}")

echo "runs: $RUNS (interleaved), filesystem of the data: $(df -T "$work" | awk 'NR == 2 { print $2 }')"
assumed=""
$counted || assumed="; $syncs fsyncs assumed, without strace to count them"
awk -v d="$d" -v l="$l" -v o="$o" -v floor="$floor" -v syncs="$syncs" -v assumed="$assumed" 'BEGIN {
    printf "%-36s %8.2f ms\n", "game started directly (median)", d / 1000
    printf "%-36s %8.2f ms\n", "ostrune launch (median)", l / 1000
    printf "%-36s %8.2fx\n", "ratio", l / d
    printf "%-36s %8.2f ms\n", "median overhead per launch", o / 1000
    printf "%-36s %8.2f ms (median%s)\n", "durable-write floor (" syncs " fsyncs)", floor / 1000, assumed
}'

if $counted; then
    for call in fsync fdatasync; do
        awk -v call="$call" '$NF == call { n = $4 } END { printf "%-36s %8d\n", call " calls per launch", n }' \
            "$work/strace.txt"
    done
fi
