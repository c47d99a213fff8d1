#!/usr/bin/env bash
# Set-up, build the program alone (not the tests) and start it; needs a graphical display.
set -euo pipefail
cd "$(dirname "$0")/.."
# Qt cannot open the window without a display: say so before the set-up and the build.
if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}${QT_QPA_PLATFORM:-}" ]; then
  echo "run.sh needs a graphical display: neither DISPLAY nor WAYLAND_DISPLAY is set." >&2
  exit 1
fi
bash scripts/setup.sh
bash scripts/build.sh zorvell
exec ./build/zorvell
