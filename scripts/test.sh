#!/usr/bin/env bash
# Set-up, build and run the whole test suite.
#   scripts/test.sh                      the normal build in build/ (what CI runs)
#   scripts/test.sh --sanitize address   AddressSanitizer with UndefinedBehaviorSanitizer, build-asan/
#   scripts/test.sh --sanitize thread    ThreadSanitizer, build-tsan/
# A checked run fails on any sanitizer report, also one from a program a test started; the
# reports are kept in <build folder>/sanitizer-logs/.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  echo "usage: $0 [--sanitize address|thread]" >&2
  exit 2
}
sanitize=
case $# in
  0) ;;
  2) [ "$1" = --sanitize ] || usage; sanitize=$2 ;;
  *) usage ;;
esac
case $sanitize in
  '') dir=build ;;
  address) dir=build-asan ;;
  thread) dir=build-tsan ;;
  *) usage ;;
esac

bash scripts/setup.sh
export QT_QPA_PLATFORM=offscreen
if [ -z "$sanitize" ]; then
  bash scripts/build.sh
  ctest --test-dir build --output-on-failure -j"$(nproc)"
  exit
fi

bash scripts/build.sh --dir "$dir" -DZORVELL_SANITIZE="$sanitize"
logs=$PWD/$dir/sanitizer-logs
supp=$PWD/tests/sanitizers
rm -rf "$logs"
mkdir -p "$logs"
# Reports go to files rather than to a test's output, so that one from a child process (the
# end-to-end tests run the built program) is not lost when its test passes anyway.
# Options already set are added last, so they win (halt_on_error=0 lists every report).
common="halt_on_error=1:print_stacktrace=1:log_path=$logs/report"
export ASAN_OPTIONS="$common:detect_leaks=1:detect_stack_use_after_return=1:strict_string_checks=1:${ASAN_OPTIONS:-}"
export LSAN_OPTIONS="suppressions=$supp/lsan.supp:print_suppressions=0:${LSAN_OPTIONS:-}"
export UBSAN_OPTIONS="$common:${UBSAN_OPTIONS:-}"
# Qt and the C library are not instrumented: their locks (futexes, libc's own) are invisible, so
# their allocations and frees read as races against the threads they hand memory to. The
# sanitizer's own option for uninstrumented libraries leaves their calls out; our code, and Qt's
# inline code compiled into it, is checked as before.
export TSAN_OPTIONS="$common:ignore_noninstrumented_modules=1:suppressions=$supp/tsan.supp:print_suppressions=0:second_deadlock_stack=1:${TSAN_OPTIONS:-}"

status=0
ctest --test-dir "$dir" --output-on-failure -j"$(nproc)" || status=$?
reports=("$logs"/report.*)
if [ -e "${reports[0]}" ]; then
  cat "${reports[@]}" >&2
  echo "Sanitizer reports: ${#reports[@]} (in $logs)" >&2
  exit 1
fi
exit "$status"
