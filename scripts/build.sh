#!/usr/bin/env bash
# Configures and builds Vireon into ./build (the server, the tests and the benchmarks).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/setup.sh"
# ccache: CI builds in another folder, so neither the folder nor the absolute paths under the
# checkout (the areas' include folders in the build tree) may be part of the hash.
export CCACHE_NOHASHDIR=1
export CCACHE_BASEDIR="$root"
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/vireon-ccache}"
build="${VIREON_BUILD_DIR:-$root/build}"
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build "$build" -- -j"$(nproc)" "$@"
