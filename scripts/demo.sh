#!/usr/bin/env bash
# Builds ostrune and a sample game, installs the game under ./demo-run the way
# an installer would (payload manifest, active.json, installation.json, a
# launcher state file), launches it from start to end, and shows what the
# launch left behind: the session, the lifecycle lines and the updated state.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target ostrune sample_game install_sample

echo "\$ ostrune resolve --state examples/state.json --game-id demo-game"
build/ostrune resolve --state examples/state.json --game-id demo-game

run="$PWD/demo-run"
root="$run/games/demo-game"
rm -rf "$run"
mkdir -p "$root/versions/1.0.0/bin" "$run/data"
cp build/examples/sample_game "$root/versions/1.0.0/bin/sample-game"
build/examples/install_sample "$root" demo-game 1.0.0 bin/sample-game
cat > "$run/state.json" <<JSON
{
  "schema": 1,
  "installations": [
    {
      "installation_id": "demo-installation",
      "game_id": "demo-game",
      "install_path": "$root",
      "executable_path": "bin/sample-game",
      "active_build_id": "1.0.0",
      "channel": "stable",
      "launch_arguments": ["--windowed"],
      "health_state": "unknown"
    }
  ]
}
JSON
: > "$run/lifecycle.jsonl"

echo
echo "\$ ostrune launch --state demo-run/state.json --data-dir demo-run/data --game-id demo-game \\"
echo "    --allow-local-dev-launch --lifecycle-events demo-run/lifecycle.jsonl -- --level=1"
status=0
build/ostrune launch --state "$run/state.json" --data-dir "$run/data" --game-id demo-game \
  --allow-local-dev-launch --lifecycle-events "$run/lifecycle.jsonl" -- --level=1 || status=$?
echo "exit code: $status"

session=$(find "$run/data/sessions" -mindepth 1 -maxdepth 1 -type d | head -n 1)
echo
echo "== session directory: ${session#"$PWD/"}"
echo "-- session.json"
cat "$session/session.json"
echo "-- events.jsonl (written by the game)"
cat "$session/events.jsonl"
echo
echo "== lifecycle lines: demo-run/lifecycle.jsonl"
cat "$run/lifecycle.jsonl"
echo
echo "== launcher state after the launch: demo-run/state.json (previous content in state.json.bak)"
cat "$run/state.json"
exit "$status"
