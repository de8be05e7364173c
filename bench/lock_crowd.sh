#!/usr/bin/env bash
# Games that end together: GAMES launches of different games on one state
# file, whose games all end at the same moment, so that every launch queues
# for the state file's lock to record its outcome. OTHERS more records in the
# state file (never launched) make each of those writes as slow as in a large
# library. Prints the outcomes recorded (all of them, when no launch gave up),
# the launches that exited 1 and how many of them timed out on the lock, and
# for the stretch from the games' end to the last launch's end: its wall
# time, the CPU time and the voluntary context switches (wake-ups) of the
# launches in it (their games' last steps included: they only write one event
# and exit), and the highest load average seen.
#
# With OSTRUNE_BASELINE set to another build's ostrune, the same crowd runs
# with that binary too, right after, for a before-and-after figure.
#
#   bench/lock_crowd.sh [games] [other records]
set -euo pipefail

GAMES=${1:-1000}
OTHERS=${2:-0}

source "$(dirname "$0")/build_bench.sh"
build_bench ostrune install_sample crowd_game rusage_run

work=$(mktemp -d "${TMPDIR:-/var/tmp}/ostrune-crowd-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
unset KOLVANE_BUNDLE_BIN_DIR

for ((i = 0; i < GAMES; i++)); do
    install_bench_game "$build/bench/crowd_game" "$work/games/g$i" "g$i"
done

# write_crowd_state FILE: the GAMES installed games, then OTHERS records of
# games that are not installed.
write_crowd_state() {
    awk -v games="$GAMES" -v others="$OTHERS" -v dir="$work/games" 'BEGIN {
        printf "{\"schema\": 1, \"installations\": ["
        for (i = 0; i < games + others; i++) {
            id = (i < games) ? "g" i : "other" (i - games)
            printf "%s\n{\"installation_id\": \"%s\", \"game_id\": \"%s\", \"install_path\": \"%s/%s\",", (i ? "," : ""), id, id, dir, id
            printf " \"executable_path\": \"bin/game\", \"active_build_id\": \"b1\", \"channel\": \"dev\", \"health_state\": \"unknown\"}"
        }
        print "]}"
    }' > "$1"
}

# descendants PID...: the processes given and all their descendants.
descendants() {
    local pid kids
    for pid in "$@"; do
        echo "$pid"
        kids=()
        read -r -a kids < "/proc/$pid/task/$pid/children" || true
        [ "${#kids[@]}" -eq 0 ] || descendants "${kids[@]}"
    done
}

# usage_so_far PID...: "<CPU microseconds, user and system> <voluntary
# context switches>" that the children of these processes (the launches that
# rusage_run runs) and their descendants have had so far. schedstat counts in
# nanoseconds; stat's ticks would lose up to 10 ms a process.
usage_so_far() {
    local files=() launches=() kids pid
    for pid in "$@"; do
        kids=()
        read -r -a kids < "/proc/$pid/task/$pid/children" || true
        launches+=("${kids[@]}")
    done
    for pid in $(descendants "${launches[@]}"); do files+=("/proc/$pid/schedstat" "/proc/$pid/status"); done
    awk '
        FILENAME ~ /schedstat$/ { ns += $1 }
        /^voluntary_ctxt_switches:/ { switches += $2 }
        END { printf "%d %d\n", ns / 1000, switches }' "${files[@]}"
}

now_us() { local t=${EPOCHREALTIME/[.,]/}; echo "$t"; }

# crowd OSTRUNE LABEL: one crowd, reported on one line.
crowd() {
    local ostrune=$1 label=$2 run="$work/run-$2"
    mkdir -p "$run/data" "$run/logs"
    write_crowd_state "$run/state.json"
    : > "$run/ready"
    : > "$run/gate"
    exec 9<"$run/gate"
    flock -x 9

    local pids=() i
    for ((i = 0; i < GAMES; i++)); do
        "$build/bench/rusage_run" "$run/logs/$i.usage" "$ostrune" launch --state "$run/state.json" --data-dir "$run/data" --game-id "g$i" \
            --allow-local-dev-launch -- "--gate=$run/gate" "--ready=$run/ready" \
            >/dev/null 2>"$run/logs/$i.err" 9<&- &
        pids+=($!)
    done
    local lines=()
    while :; do
        mapfile -t lines < "$run/ready"
        [ "${#lines[@]}" -ge "$GAMES" ] && break
        if [ "$(jobs -rp | wc -l)" -lt "$GAMES" ]; then
            echo "a launch ended before its game waited:" >&2
            cat "$run"/logs/*.err | sort | uniq -c | head >&2
            exit 1
        fi
        sleep 0.2
    done

    # Every game waits at the gate: from here on, what the launches spend
    # is the end of a run, the outcome's write and the wait for it.
    local before start load_log="$run/load"
    before=$(usage_so_far "${pids[@]}")
    (while :; do cut -d ' ' -f 1 /proc/loadavg; sleep 0.5; done) > "$load_log" 9<&- &
    local sampler=$!
    start=$(now_us)
    exec 9<&-

    local failed=0
    for i in "${!pids[@]}"; do
        wait "${pids[$i]}" || failed=$((failed + 1))
    done
    local end
    end=$(now_us)
    kill "$sampler"
    wait "$sampler" 2>/dev/null || true

    local recorded timed_out
    recorded=$(grep -c '"last_exit_state": "clean"' "$run/state.json" || true)
    timed_out=$(cat "$run"/logs/*.err | grep -c 'timed out waiting for lock' || true)
    # The totals of each launch with its game, as seen at its end, less what
    # they had used before the gate opened.
    cat "$run"/logs/*.usage | awk -v label="$label" -v games="$GAMES" -v recorded="$recorded" -v failed="$failed" \
        -v timed_out="$timed_out" -v wall="$((end - start))" -v before="$before" \
        -v load="$(sort -n "$load_log" | tail -n 1)" '
        { cpu_us += $1; switches += $2 }
        END {
            split(before, b, " ")
            printf "%-9s outcomes recorded %4d of %d   exit 1: %4d (lock timeouts %4d)   wall %5.1f s   ", label, recorded, games, failed, timed_out, wall / 1e6
            printf "CPU %6.2f s   wake-ups %8d   peak load %5.1f\n", (cpu_us - b[1]) / 1e6, switches - b[2], load
        }'
}

echo "games: $GAMES, other records in the state file: $OTHERS, filesystem: $(df -T "$work" | awk 'NR == 2 { print $2 }')"
crowd "$build/ostrune" ostrune
if [[ -n "${OSTRUNE_BASELINE:-}" ]]; then
    crowd "$OSTRUNE_BASELINE" baseline
fi
