#!/usr/bin/env bash
# Configures and builds into build/ (the program lands at build/zorvell).
#   bash scripts/build.sh            # everything: the program, the tests and the benches
#   bash scripts/build.sh zorvell    # only the named targets
#   bash scripts/build.sh --dir build-asan -DZORVELL_SANITIZE=address
#                                    # another folder, with CMake settings of its own
set -euo pipefail
cd "$(dirname "$0")/.."
dir=build
settings=()
names=()
while [ $# -gt 0 ]; do
  case $1 in
    --dir) dir=$2; shift 2 ;;
    -D*) settings+=("$1"); shift ;;
    *) names+=("$1"); shift ;;
  esac
done
# A compiler cache, where installed, makes rebuilds and extra build folders cheap; none also
# clears one an earlier configure cached.
launcher=$(command -v ccache || true)
targets=()
[ ${#names[@]} -eq 0 ] || targets=(--target "${names[@]}")
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER_LAUNCHER="$launcher" \
  "${settings[@]}" >/dev/null
cmake --build "$dir" -j"$(nproc)" "${targets[@]}"
