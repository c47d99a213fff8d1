#!/usr/bin/env bash
# Configures and builds into build/ (the program lands at build/zorvell); given a folder and
# CMake settings, builds there instead: scripts/build.sh build-asan -DZORVELL_SANITIZE=address
set -euo pipefail
cd "$(dirname "$0")/.."
dir=build
if [ $# -gt 0 ]; then
  dir=$1
  shift
fi
launcher=()
# A compiler cache, where installed, makes rebuilds and extra build folders cheap.
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" "$@" >/dev/null
cmake --build "$dir" -j"$(nproc)"
