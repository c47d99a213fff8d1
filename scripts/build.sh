#!/usr/bin/env bash
# Configures and builds into build/ (the program lands at build/zorvell).
set -euo pipefail
cd "$(dirname "$0")/.."
launcher=()
# A compiler cache, where installed, makes rebuilds and extra build folders cheap.
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" >/dev/null
cmake --build build -j"$(nproc)"
