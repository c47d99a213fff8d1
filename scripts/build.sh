#!/usr/bin/env bash
# Configures and builds into build/ (the program lands at build/zorvell).
#   bash scripts/build.sh            # everything: the program, the tests and the benches
#   bash scripts/build.sh zorvell    # only the named targets
set -euo pipefail
cd "$(dirname "$0")/.."
# A compiler cache, where installed, makes rebuilds and extra build folders cheap; none also
# clears one an earlier configure cached.
launcher=$(command -v ccache || true)
targets=()
[ $# -eq 0 ] || targets=(--target "$@")
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER_LAUNCHER="$launcher" >/dev/null
cmake --build build -j"$(nproc)" "${targets[@]}"
