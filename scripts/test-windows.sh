#!/usr/bin/env bash
# Runs the cross-built Windows programs under Wine on a virtual X display:
#   1. core_tests.exe, the core test suite;
#   2. windows_smoke.exe, the window under the "windows" platform plugin: title, adding a link,
#      CR LF state files, an XLSX import, a Baidu direct download over libcurl from loopback;
#   3. zorvell.exe from dist/windows/, to see that the gathered folder starts on its own.
# Builds first with scripts/build-windows.sh when something is missing.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
CACHE=${ZORVELL_WIN_CACHE:-$HOME/.cache/zorvell-windows}
PREFIX=$CACHE/prefix
BUILD=$ROOT/build-windows
DIST=$ROOT/dist/windows

# Core tests that cannot pass here for a reason of Wine or of the test itself, not of the
# program: "pattern  reason".
EXCLUDED=(
  'YtDlpUpdate.*  its fake yt-dlp releases are /bin/sh scripts, which Windows cannot start'
  'ResidentEngineTest.*  its fake engines are Python and /bin/sh scripts; there is no Python in Wine'
  'YtDlpReleaseFile.ChecksumLinesAndPythonVersions  expects the Linux release names; on Windows the file is yt-dlp.exe'
  'DownloadsFolder.*  moves the home folder through HOME and XDG variables, which Windows does not read'
  'StateFolder.*  expects the XDG data folder; Windows has %APPDATA%'
  'StatePaths.DefaultOutputDirFollowsHome  moves the home folder through HOME, which Windows does not read'
  'HelperPrograms.TheUsersDataFolderAfterTheProgramsFolderBeforeThePath  moves the data folder through XDG_DATA_HOME'
  'MakeUniquePath.LongTitleStillMakesACreatableFile  Wine keeps names on the Linux file system, whose 255-byte limit a 180-character Chinese name (540 bytes) exceeds; NTFS counts 255 UTF-16 units'
  'DirectDownload.HostileTitleBecomesAFileInTheFolder  the same 255-byte limit of the Linux file system under Wine'
  'FindExecutables.BesideTheProgramBeforeTheSearchPath  its fake programs are /bin/sh scripts without .exe'
  'EngineVersions.*  its fake yt-dlp and FFmpeg are /bin/sh scripts'
  'DownloadEngineTest.AnEmptySnapshotUsesTheDefaultOutputFolder  moves the home folder through HOME, which Windows does not read'
)

log() { printf '== %s\n' "$*" >&2; }

if [ ! -e "$BUILD/tests/core_tests.exe" ] || [ ! -e "$BUILD/tests/windows_smoke.exe" ] \
  || [ ! -e "$DIST/zorvell.exe" ]; then
  bash "$ROOT/scripts/build-windows.sh"
fi

# ZORVELL_WINEPREFIX gives a run a Wine prefix of its own (the cleanup ends its wineserver).
export WINEPREFIX=${ZORVELL_WINEPREFIX:-$CACHE/wine}
export WINEDEBUG=-all
# No Mono or Gecko install prompts, and a crash ends the program instead of waiting in winedbg.
export WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d"
winpath() { printf 'Z:%s' "${1//\//\\}"; }
runtime=$(dirname "$(x86_64-w64-mingw32-g++-posix -print-file-name=libstdc++-6.dll)")
# The test programs find their DLLs in the prefix and the MinGW runtime; Qt its plugins.
# Wine keeps the Unix QT_* variables from Windows programs and hands them WINEQT_* as QT_*.
export WINEPATH="$(winpath "$PREFIX/bin");$(winpath "$runtime");$(winpath /usr/x86_64-w64-mingw32/lib)"
export WINEQT_PLUGIN_PATH=$(winpath "$PREFIX/plugins")
export WINEQT_QPA_PLATFORM=windows
if [ ! -e "$WINEPREFIX/system.reg" ]; then
  log "creating the Wine prefix"
  wineboot --init >/dev/null 2>&1
  wineserver --wait
fi

WORK=$(mktemp -d)
XVFB_PID=
cleanup() {
  wineserver --kill 2>/dev/null || true
  [ -n "$XVFB_PID" ] && kill "$XVFB_PID" 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT

display=99
while [ -e "/tmp/.X$display-lock" ]; do display=$((display + 1)); done
Xvfb ":$display" -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
XVFB_PID=$!
export DISPLAY=:$display
for _ in $(seq 50); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done

status=0

log "core_tests.exe"
filter=-$(IFS=:; echo "${EXCLUDED[*]%%  *}")
[ ${#EXCLUDED[@]} -eq 0 ] && filter='*'
start=$SECONDS
(cd "$WORK" && wine "$BUILD/tests/core_tests.exe" --gtest_filter="$filter") \
  >"$WORK/core.log" 2>&1 || status=1
cp "$WORK/core.log" "$BUILD/core_tests-wine.log"
grep -E '^\[  (FAILED|PASSED|SKIPPED) |^\[==========\] [0-9]+ tests' "$WORK/core.log" \
  || { echo "core_tests.exe ended early:"; tail -n 20 "$WORK/core.log"; }
log "core_tests.exe: $((SECONDS - start)) s"

log "windows_smoke.exe"
start=$SECONDS
(cd "$WORK" && wine "$BUILD/tests/windows_smoke.exe") >"$WORK/smoke.log" 2>&1 \
  || status=1
grep -E '^\[( +OK|  FAILED|  PASSED|==========)' "$WORK/smoke.log" || tail -n 30 "$WORK/smoke.log"
grep -q '^\[  FAILED' "$WORK/smoke.log" && cat "$WORK/smoke.log"
log "windows_smoke.exe: $((SECONDS - start)) s"

# The gathered folder alone: Wine sees no prefix or runtime paths here.
log "dist/windows/zorvell.exe"
cp -r "$DIST" "$WORK/app"
(cd "$WORK/app" && WINEPATH= WINEQT_PLUGIN_PATH= exec wine zorvell.exe) >"$WORK/app.log" 2>&1 &
app_pid=$!
title=
for _ in $(seq 120); do
  title=$(xwininfo -root -tree 2>/dev/null | grep -o '"Ostrika[^"]*"' | head -n1) && break
  sleep 0.5
done
if [ -n "$title" ]; then
  echo "window opened: $title"
else
  echo "no window of zorvell.exe appeared"; tail -n 20 "$WORK/app.log"; status=1
fi
kill "$app_pid" 2>/dev/null || true
wineserver --kill 2>/dev/null || true

[ $status -eq 0 ] && log "all passed" || log "FAILED"
exit $status
