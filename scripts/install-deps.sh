#!/usr/bin/env bash
# Installs every Debian package the build, the tests, the demo and the benchmarks need.
set -euo pipefail

packages=(
  build-essential cmake g++ pkg-config ninja-build ccache
  nlohmann-json3-dev libcli11-dev libssl-dev libgtest-dev libbenchmark-dev
  strace clang-16 libclang-rt-16-dev
  # /usr/bin/time and the openssl command, which the benchmarks run
  time openssl
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
