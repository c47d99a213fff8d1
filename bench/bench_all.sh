#!/usr/bin/env bash
# Runs the benches of a 100,000-task window and prints their figures as one table, each with its
# goal beside it. Usage: bench/bench_all.sh [build dir] [storm seconds]
# The progress storm runs for 20 s unless told otherwise (the goal is stated for 60 s).
set -uo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
storm=${2:-20}
export QT_QPA_PLATFORM=offscreen
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores" >&2
"$build/bench/bench_big_list" >"$out/big" 2>/dev/null
"$build/bench/bench_progress_stall" --seconds "$storm" --complete >"$out/storm" 2>/dev/null
"$build/bench/bench_import" >"$out/import" 2>/dev/null
"$build/bench/bench_link_files" >"$out/files" 2>/dev/null
"$build/bench/bench_results_export" >"$out/export" 2>/dev/null
"$build/bench/bench_site_pauses" --seconds "$storm" >"$out/sites" 2>/dev/null
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)" >&2

rows() {
    grep '^ROW|' "$out/big" | cut -d'|' -f2-
    # The storm and import benches run twice (table filter "all", then "unfinished"); the
    # figures below are the "all" column, and the worst save over both runs.
    awk -v s="$storm" '/^longest stall \(ms/ {
        printf "progress storm, 8 workers, %s s: longest stall|%s ms|<= 16 ms (50 busy)\n", s, $(NF-1) }
        /one immediate task-list save on the GUI thread:/ && $(NF-1) > imm { imm = $(NF-1) }
        /deferred task-list save/ && $5 > def { def = $5 }
        /^on_start over the table/ { printf "storm window: on_start, longest stall|%s ms|<= 16 ms (50 busy)\n", $(NF-1) }
        /^on_stop over the table/ { printf "storm window: on_stop, longest stall|%s ms|<= 16 ms (50 busy)\n", $(NF-1) }
        END { printf "storm window: immediate save, GUI thread|%s ms|O(changed)\n", imm + 0
              printf "storm: deferred save, GUI thread (max)|%s ms|O(changed)\n", def + 0 }
    ' "$out/storm"
    awk '/^longest stall, parsing/ { printf "import 100,000 rows: longest stall parsing|%s ms|<= 16 ms (50 busy)\n", $(NF-1) }
        /^longest stall, inserting/ { printf "import 100,000 rows: longest stall inserting|%s ms|<= 16 ms (50 busy)\n", $(NF-1) }
        /^  of it taken by the host/ { printf "import 100,000 rows: of that gap, taken by the host|%s ms|-\n", $(NF-1) }
        /^last row in after/ { printf "import 100,000 rows: last row in|%s ms|-\n", $(NF-1) }
    ' "$out/import"
    # The first block is the 100,000-row workbook; the later ones are the memory series.
    awk '/^\(b\)/ { block++ } block == 1 && /read_urls_from_file, / { sub(/^ +read_urls_from_file, /, "");
        split($0, a, /  +/); printf "read_urls_from_file vs openpyxl, CPU (wall), %s|%s|>= 20x\n", a[1], a[2] }
    ' "$out/files"
    awk '/^(xlsx|csv): time to the file/ { f = $1; sub(/:$/, "", f)
        printf "results export 100,000 tasks (%s): time to the file|%s ms|-\n", f, $6
        for (i = 1; i <= NF; i++) if ($i == "stall") printf "results export 100,000 tasks (%s): longest stall|%s ms|<= 16 ms (50 busy)\n", f, $(i + 1) }
    ' "$out/export"
    awk '/^take, / { printf "site queue: take the next task, median (worst)|%s µs (%s µs)|cheap at 100,000\n", $(NF-7), $(NF-1) }
        /^window, .*longest GUI stall/ { printf "sites pausing and resuming: longest stall|%s ms|<= 16 ms (50 busy)\n", $14 }
    ' "$out/sites"
}

printf '%-58s %16s   %s\n' "figure" "measured" "goal"
rows | while IFS='|' read -r figure value goal; do
    printf '%-58s %16s   %s\n' "$figure" "$value" "$goal"
done
