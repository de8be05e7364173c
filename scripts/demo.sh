#!/usr/bin/env bash
# Installs the dependencies, builds ostrune and resolves the sample game's executable.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target ostrune

echo "\$ ostrune resolve --state examples/state.json --game-id demo-game"
build/ostrune resolve --state examples/state.json --game-id demo-game
