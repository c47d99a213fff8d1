#!/usr/bin/env bash
# Packs a gathered Windows program folder two ways:
#   OUT/zorvell-VERSION-setup.exe          the NSIS installer (packaging/windows/zorvell.nsi)
#   OUT/zorvell-VERSION-windows-x64.zip    the same files in a folder "zorvell-VERSION", to unpack
#                                          anywhere writable and run from there
#
#   bash scripts/package-windows.sh DIST VERSION OUT [MAKER_URL]
#
# build-windows.sh runs it on dist/windows; test-windows.sh on a stand-in folder.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
DIST=$(cd "$1" && pwd)
VERSION=$2
OUT=$3
MAKER_URL=${4:-https://zorvell.example.org}
mkdir -p "$OUT"
OUT=$(cd "$OUT" && pwd)
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

# NSIS writes "\" paths; the payload's files and then its folders, deepest first, so that the
# uninstaller removes exactly what was installed and not a file the user put beside it.
uninstall_list() {
  local path
  (cd "$DIST" && find . -type f | LC_ALL=C sort) | while IFS= read -r path; do
    path=${path#./}
    printf 'Delete "$INSTDIR\\%s"\n' "${path//\//\\}"
  done
  (cd "$DIST" && find . -mindepth 1 -type d | LC_ALL=C sort -r) | while IFS= read -r path; do
    path=${path#./}
    printf 'RMDir "$INSTDIR\\%s"\n' "${path//\//\\}"
  done
}

uninstall_list >"$WORK/uninstall_files.nsh"
makensis -V2 -INPUTCHARSET UTF8 -DVERSION="$VERSION" -DMAKER_URL="$MAKER_URL" -DDIST="$DIST" \
  -DUNINSTALL_LIST="$WORK/uninstall_files.nsh" -DICON="$ROOT/assets/zorvell.ico" \
  -DOUTFILE="$OUT/zorvell-$VERSION-setup.exe" "$ROOT/packaging/windows/zorvell.nsi"

cp -r "$DIST" "$WORK/zorvell-$VERSION"
rm -f "$OUT/zorvell-$VERSION-windows-x64.zip"
(cd "$WORK" && cmake -E tar cf "$OUT/zorvell-$VERSION-windows-x64.zip" --format=zip \
  "zorvell-$VERSION")
printf '%s\n' "$OUT/zorvell-$VERSION-setup.exe" "$OUT/zorvell-$VERSION-windows-x64.zip"
