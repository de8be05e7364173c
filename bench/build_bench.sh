# Sourced by the benchmark scripts: a Release build of the benchmarks in
# build-bench beside the sources. Sets `src` and `build`, then builds the
# targets named.
src=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="$src/build-bench"

build_bench() {
  cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=Release -DOSTRUNE_BENCH=ON -DOSTRUNE_TESTS=OFF >/dev/null
  cmake --build "$build" -j "$(nproc)" --target "$@" >/dev/null
}

# install_bench_game GAME ROOT NAME: GAME installed as build b1 (bin/game) of
# the installation ROOT, with its records and manifest.
install_bench_game() {
  mkdir -p "$2/versions/b1/bin"
  cp "$1" "$2/versions/b1/bin/game"
  "$build/examples/install_sample" "$2" "$3" b1 bin/game >/dev/null
}

# write_bench_state FILE ROOT NAME: a state file whose one record is that game.
write_bench_state() {
  cat > "$1" <<JSON
{"schema": 1, "installations": [{"installation_id": "$3", "game_id": "$3", "install_path": "$2",
 "executable_path": "bin/game", "active_build_id": "b1", "channel": "dev", "health_state": "unknown"}]}
JSON
}
