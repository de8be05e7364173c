#!/usr/bin/env bash
# Builds ostrune and a sample game, installs the game under ./demo-run the way
# an installer would (payload manifest, active.json, installation.json, a
# launcher state file), launches it from start to end, and shows what the
# launch left behind: the session, the lifecycle lines and the updated state.
#
# Every command is printed after "$ ", shell-quoted, exactly as it runs (from the
# repository's top folder), so it can be copied and run again; the state file
# is printed as the here-document that writes the same bytes.
set -euo pipefail
cd "$(dirname "$0")/.."

# Prints a command as one line that a shell reads back as the same words.
show() {
  printf '$'
  printf ' %q' "$@"
  printf '\n'
}
run() {
  show "$@"
  "$@"
}

run scripts/install-deps.sh
show cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
run cmake --build build -j "$(nproc)" --target ostrune sample_game install_sample

echo
run build/ostrune resolve --state examples/state.json --game-id demo-game

demo=demo-run
root=$demo/games/demo-game
echo
run rm -rf "$demo"
run mkdir -p "$root/versions/1.0.0/bin" "$demo/data"
run cp build/examples/sample_game "$root/versions/1.0.0/bin/sample-game"
run build/examples/install_sample "$root" demo-game 1.0.0 bin/sample-game
# The state file names the installation by its absolute path.
state=$(cat <<JSON
{
  "schema": 1,
  "installations": [
    {
      "installation_id": "demo-installation",
      "game_id": "demo-game",
      "install_path": "$PWD/$root",
      "executable_path": "bin/sample-game",
      "active_build_id": "1.0.0",
      "channel": "stable",
      "launch_arguments": ["--windowed"],
      "health_state": "unknown"
    }
  ]
}
JSON
)
printf '$ cat > %q <<%s\n%s\n%s\n' "$demo/state.json" "'JSON'" "$state" JSON
printf '%s\n' "$state" > "$demo/state.json"
# The lifecycle file must exist before the launch: ostrune only appends to it.
run touch "$demo/lifecycle.jsonl"

echo
status=0
run build/ostrune launch --state "$demo/state.json" --data-dir "$demo/data" --game-id demo-game \
  --allow-local-dev-launch --lifecycle-events "$demo/lifecycle.jsonl" -- --level=1 || status=$?
echo "exit code: $status"

session=$(find "$demo/data/sessions" -mindepth 1 -maxdepth 1 -type d | head -n 1)
echo
echo "== session directory: $session"
echo "-- session.json"
cat "$session/session.json"
echo "-- events.jsonl (written by the game)"
cat "$session/events.jsonl"
echo
echo "== lifecycle lines: $demo/lifecycle.jsonl"
cat "$demo/lifecycle.jsonl"
echo
echo "== launcher state after the launch: $demo/state.json (previous content in state.json.bak)"
cat "$demo/state.json"
exit "$status"
