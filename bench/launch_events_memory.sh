#!/usr/bin/env bash
# Memory and CPU of a launch whose game writes many events: `ostrune launch`
# of a game that reports startup, appends breadcrumbs at a steady rate
# (100,000 over 20 s by default) and shuts down cleanly, run under
# /usr/bin/time -v. The supervision rereads the whole event file every 50 ms,
# so this is where a scan that kept what it read would grow. Prints the
# launcher's peak RSS, its CPU time (the game's own share, which it reports,
# taken off) and the wall time.
#
# With OSTRUNE_BASELINE set to another build's ostrune, the same launch runs
# with that binary too, right after, for a before-and-after figure.
#
#   bench/launch_events_memory.sh [events] [play ms]
set -euo pipefail

EVENTS=${1:-100000}
PLAY_MS=${2:-20000}

source "$(dirname "$0")/build_bench.sh"
build_bench ostrune install_sample event_flood_game

work=$(mktemp -d "${TMPDIR:-/var/tmp}/ostrune-events-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
root="$work/games/flood"
install_bench_game "$build/bench/event_flood_game" "$root" flood
unset KOLVANE_BUNDLE_BIN_DIR

# One launch under /usr/bin/time: "<peak RSS kB> <launcher CPU s> <wall s>".
measure() {
    local ostrune=$1 run="$work/run-$2"
    mkdir -p "$run/data"
    write_bench_state "$run/state.json" "$root" flood
    /usr/bin/time -v -o "$run/time.txt" "$ostrune" launch --state "$run/state.json" --data-dir "$run/data" \
        --game-id flood --allow-local-dev-launch -- "--events=$EVENTS" "--play-ms=$PLAY_MS" \
        >"$run/out.txt" 2>"$run/err.txt"
    awk -v game="$(awk '/event flood game cpu:/ { print $5 }' "$run/err.txt")" '
        /Maximum resident set size/ { rss = $NF }
        /User time \(seconds\)/ { cpu += $NF }
        /System time \(seconds\)/ { cpu += $NF }
        /Elapsed \(wall clock\)/ { n = split($NF, t, ":"); wall = (n == 3) ? t[1] * 3600 + t[2] * 60 + t[3] : t[1] * 60 + t[2] }
        END { printf "%d %.2f %.1f\n", rss, cpu - game, wall }' "$run/time.txt"
}

report() {
    read -r rss cpu wall <<<"$2"
    printf "%-28s peak RSS %7.1f MB   launcher CPU %6.2f s   wall %5.1f s\n" "$1" "$(awk -v k="$rss" 'BEGIN { print k / 1000 }')" "$cpu" "$wall"
}

echo "events: $EVENTS over $PLAY_MS ms, about $((EVENTS * 200 / 1000000)) MB of event file"
report "ostrune launch" "$(measure "$build/ostrune" ours)"
if [[ -n "${OSTRUNE_BASELINE:-}" ]]; then
    report "baseline ($OSTRUNE_BASELINE)" "$(measure "$OSTRUNE_BASELINE" baseline)"
fi
