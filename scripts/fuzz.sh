#!/usr/bin/env bash
# Builds the fuzz targets of tests/fuzz with clang's libFuzzer (and AddressSanitizer with
# UndefinedBehaviorSanitizer) into build-fuzz/, then runs one target or all, each for the given
# seconds (60 unless told):
#   scripts/fuzz.sh                   every target
#   scripts/fuzz.sh xml_scanner 600   one target, ten minutes
# A run starts from the committed seeds (tests/fuzz/corpus/<target>/) and keeps the inputs it
# learns from in build-fuzz/corpus/<target>/. A crash, a failed check, a leak, a hang (10 s) or
# a memory blow-up stops it, with the input saved in build-fuzz/findings/<target>/.
# Replay one input: build-fuzz/tests/fuzz/<target>_fuzz <file>. A finding, once fixed, goes into
# tests/fuzz/corpus/<target>/, where the normal test suite replays it (FuzzReplay.<target>).
set -euo pipefail
cd "$(dirname "$0")/.."

target=${1:-all}
seconds=${2:-60}
dir=build-fuzz
bash scripts/setup.sh clang-14 libclang-rt-14-dev

bash scripts/build.sh --dir "$dir" -DCMAKE_CXX_COMPILER=clang++-14 -DZORVELL_FUZZ=ON fuzz_targets \
  >/dev/null

if [ "$target" = all ]; then
  targets=()
  for seeds in tests/fuzz/corpus/*/; do
    targets+=("$(basename "$seeds")")
  done
else
  targets=("$target")
fi

# Targets that read files write them to a scratch folder: memory is quicker than a disk.
[ -w /dev/shm ] && export TMPDIR=/dev/shm
status=0
for t in "${targets[@]}"; do
  program=$dir/tests/fuzz/${t}_fuzz
  [ -x "$program" ] || { echo "no fuzz target $t" >&2; exit 2; }
  options=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1)
  case $t in
    # Whole pages and workbook parts: room for long tags and runs of text.
    baidu_page | xlsx_parts) options+=(-max_len=16384) ;;
  esac
  mkdir -p "$dir/corpus/$t" "$dir/findings/$t"
  echo "== $t: ${seconds} s"
  "$program" "${options[@]}" -artifact_prefix="$dir/findings/$t/" \
    "$dir/corpus/$t" "tests/fuzz/corpus/$t" 2>&1 | grep -v '^#[0-9]*\s*\(NEW\|REDUCE\|pulse\)' \
    || status=1
done
exit "$status"
