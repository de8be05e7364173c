# Sourced by the benchmark scripts: a Release build of the benchmarks in
# build-bench beside the sources. Sets `src` and `build`, then builds the
# targets named.
src=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="$src/build-bench"

build_bench() {
  cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=Release -DOSTRUNE_BENCH=ON -DOSTRUNE_TESTS=OFF >/dev/null
  cmake --build "$build" -j "$(nproc)" --target "$@" >/dev/null
}
