#!/usr/bin/env bash
# Runs the cross-built Windows programs under Wine on a virtual X display:
#   1. core_tests.exe, the core test suite, among it yt-dlp and FFmpeg installed from a loopback
#      release server (stand-in programs, a wrong checksum, a truncated zip, a zip without
#      ffmpeg.exe, a cancel, a failing update over a working FFmpeg);
#   2. windows_smoke.exe, the window under the "windows" platform plugin: title, adding a link,
#      CR LF state files, an XLSX import, a Baidu direct download over libcurl from loopback; and
#      the proxy password's store in the Credential Manager (written, read back, removed);
#   3. zorvell.exe from dist/windows/, to see that the gathered folder starts on its own;
#   4. the installer dist/zorvell-{version}-setup.exe in a Wine prefix of its own: a silent install
#      into a chosen folder, its shortcuts and "Apps & features" entry, the installed program
#      opening its window, and the silent uninstall, which leaves a settings file planted beside
#      the program; and the portable zip's folder.
# Builds first with scripts/build-windows.sh when something is missing.
#
#   bash scripts/test-windows.sh                   # all of the above
#   bash scripts/test-windows.sh --installer-only  # 4 alone, on a stand-in program folder
#                                                  # (tests/windows/stand_in_app.c): no cross
#                                                  # build of the program needed
set -euo pipefail
MODE=${1:-all}

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
CACHE=${ZORVELL_WIN_CACHE:-$HOME/.cache/zorvell-windows}
PREFIX=$CACHE/prefix
BUILD=$ROOT/build-windows
DIST=$ROOT/dist/windows

# Core tests that cannot pass here for a reason of Wine or of the test itself, not of the
# program: "pattern  reason".
EXCLUDED=(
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
  'ResultsExport.*ReadBack*  reads the written file back with Python (openpyxl, csv); there is no Python in Wine'
  'DownloadEngineTest.AnEmptySnapshotUsesTheDefaultOutputFolder  moves the home folder through HOME, which Windows does not read'
)

log() { printf '== %s\n' "$*" >&2; }

if [ "$MODE" != --installer-only ] && { [ ! -e "$BUILD/tests/core_tests.exe" ] \
  || [ ! -e "$BUILD/tests/windows_smoke.exe" ] || [ ! -e "$DIST/zorvell.exe" ]; }; then
  bash "$ROOT/scripts/build-windows.sh"
fi

# ZORVELL_WINEPREFIX gives a run a Wine prefix of its own (the cleanup ends its wineserver).
export WINEPREFIX=${ZORVELL_WINEPREFIX:-$CACHE/wine}
export WINEDEBUG=-all
# No Mono or Gecko install prompts, and a crash ends the program instead of waiting in winedbg.
export WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d"
winpath() { printf 'Z:%s' "${1//\//\\}"; }
runtime=$(dirname "$(x86_64-w64-mingw32-g++-posix -print-file-name=libstdc++-6.dll 2>/dev/null \
  || echo /nonexistent/.)")
# The test programs find their DLLs in the prefix and the MinGW runtime; Qt its plugins.
# Wine keeps the Unix QT_* variables from Windows programs and hands them WINEQT_* as QT_*.
export WINEPATH="$(winpath "$PREFIX/bin");$(winpath "$runtime");$(winpath /usr/x86_64-w64-mingw32/lib)"
export WINEQT_PLUGIN_PATH=$(winpath "$PREFIX/plugins")
export WINEQT_QPA_PLATFORM=windows
WORK=$(mktemp -d)
XVFB_PID=
# The installer's check has a prefix of its own, so that its shortcuts land in the test's folder.
INSTALLER_PREFIX=$WORK/installer-prefix
cleanup() {
  wineserver --kill 2>/dev/null || true
  WINEPREFIX=$INSTALLER_PREFIX wineserver --kill 2>/dev/null || true
  [ -n "$XVFB_PID" ] && kill "$XVFB_PID" 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT
if [ "$MODE" != --installer-only ] && [ ! -e "$WINEPREFIX/system.reg" ]; then
  log "creating the Wine prefix"
  wineboot --init >/dev/null 2>&1
  wineserver --wait
fi

# Waits up to a minute for a window whose title begins with the program's name; prints it.
wait_for_window() {
  local title
  for _ in $(seq 120); do
    title=$(xwininfo -root -tree 2>/dev/null | grep -o '"Ostrika[^"]*"' | head -n1) \
      && [ -n "$title" ] && { echo "$title"; return 0; }
    sleep 0.5
  done
  return 1
}

fail() { echo "FAILED: $*"; status=1; }

# check_installer SETUP ZIP PAYLOAD: SETUP installs PAYLOAD's files and uninstalls them.
check_installer() (
  local setup=$1 zip=$2 payload=$3 home=$WORK/installer-home name path
  name=$(basename "$zip" -windows-x64.zip)
  export WINEPREFIX=$INSTALLER_PREFIX HOME=$WORK/installer-home WINEPATH= WINEQT_PLUGIN_PATH=
  # Wine links the prefix's Desktop to $HOME/Desktop: the desktop shortcut lands there.
  mkdir -p "$home/Desktop"
  wineboot --init >/dev/null 2>&1
  wineserver --wait
  local app=$WINEPREFIX/drive_c/Apps/zorvell
  shortcuts() { find "$WINEPREFIX/drive_c/users" "$home/Desktop" -name 'Ostrika*.lnk' | sort; }
  local key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\zorvell'
  # A folder on Wine's C: drive, which lies in the test's prefix.
  wine "$setup" /S "/D=C:\Apps\zorvell" || fail "setup.exe /S ended with $?"
  wineserver --wait
  local files
  files=$(cd "$payload" && find . -type f | sed 's|^\./||' | LC_ALL=C sort)
  while IFS= read -r path; do
    [ -f "$app/$path" ] || fail "not installed: $path"
  done <<<"$files"
  [ -f "$app/uninstall.exe" ] || fail "no uninstall.exe"
  shortcuts | grep -q '/Start Menu/Programs/' || fail "no Start-menu shortcut"
  shortcuts | grep -q "^$home/Desktop/" || fail "no desktop shortcut"
  wine reg query "$key" /v DisplayVersion 2>/dev/null | grep -q "${name#zorvell-}" \
    || fail "no Apps & features entry with the version"
  [ $status -eq 0 ] && echo "installed into C:\\Apps\\zorvell with its shortcuts and its Apps & features entry"

  (cd "$app" && exec wine zorvell.exe) >"$WORK/installed.log" 2>&1 &
  local app_pid=$! title
  if title=$(wait_for_window); then
    echo "the installed program opened its window: $title"
  else
    fail "no window of the installed zorvell.exe appeared"; tail -n 20 "$WORK/installed.log"
  fi
  kill "$app_pid" 2>/dev/null || true
  wineserver --kill 2>/dev/null || true
  wineserver --wait

  printf '{"concurrency": 3}' >"$app/zorvell_state.json"
  wine "$app/uninstall.exe" /S || fail "uninstall.exe /S ended with $?"
  wineserver --wait # the uninstaller runs from a copy of itself, which it starts and leaves
  while IFS= read -r path; do
    [ ! -e "$app/$path" ] || fail "left after uninstalling: $path"
  done <<<"$files"
  [ ! -e "$app/uninstall.exe" ] || fail "uninstall.exe left"
  [ "$(cat "$app/zorvell_state.json" 2>/dev/null)" = '{"concurrency": 3}' ] \
    || fail "the settings file did not stay"
  [ "$(cd "$app" && find . -mindepth 1)" = ./zorvell_state.json ] \
    || fail "more than the settings file left: $(cd "$app" && find . -mindepth 1 | tr '\n' ' ')"
  [ -z "$(shortcuts)" ] || fail "shortcuts left: $(shortcuts)"
  ! wine reg query "$key" >/dev/null 2>&1 || fail "Apps & features entry left"
  [ $status -eq 0 ] && echo "uninstalled: program, shortcuts and entry gone, the settings file kept"

  local listed
  listed=$(cd "$WORK" && cmake -E tar tf "$zip" | sed 's|/$||' | LC_ALL=C sort)
  while IFS= read -r path; do
    grep -qxF "$name/$path" <<<"$listed" || fail "not in the zip: $name/$path"
  done <<<"$files"
  echo "$(basename "$zip") holds the folder $name/"
  return $status
)

start_display() {
  local display=99
  while [ -e "/tmp/.X$display-lock" ]; do display=$((display + 1)); done
  Xvfb ":$display" -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
  XVFB_PID=$!
  export DISPLAY=:$display
  for _ in $(seq 50); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done
}

status=0
start_display

if [ "$MODE" = --installer-only ]; then
  log "installer, on a stand-in program"
  payload=$WORK/stand-in
  mkdir -p "$payload/platforms"
  x86_64-w64-mingw32-gcc -O2 -municode -mwindows -o "$payload/zorvell.exe" \
    "$ROOT/tests/windows/stand_in_app.c"
  echo stand-in >"$payload/Qt6Core.dll"
  echo stand-in >"$payload/platforms/qwindows.dll"
  version=$(sed -n 's/^project(zorvell VERSION \([0-9.]*\).*/\1/p' "$ROOT/CMakeLists.txt")
  bash "$ROOT/scripts/package-windows.sh" "$payload" "$version" "$WORK/packages" >/dev/null
  check_installer "$WORK/packages/zorvell-$version-setup.exe" \
    "$WORK/packages/zorvell-$version-windows-x64.zip" "$payload" || status=1
  [ $status -eq 0 ] && log "all passed" || log "FAILED"
  exit $status
fi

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
if title=$(wait_for_window); then
  echo "window opened: $title"
else
  echo "no window of zorvell.exe appeared"; tail -n 20 "$WORK/app.log"; status=1
fi
kill "$app_pid" 2>/dev/null || true
wineserver --kill 2>/dev/null || true

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$BUILD/CMakeCache.txt")
log "dist/zorvell-$version-setup.exe"
check_installer "$ROOT/dist/zorvell-$version-setup.exe" \
  "$ROOT/dist/zorvell-$version-windows-x64.zip" "$DIST" || status=1

[ $status -eq 0 ] && log "all passed" || log "FAILED"
exit $status
