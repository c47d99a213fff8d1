#!/usr/bin/env bash
# Installs the Debian packages the build, the program and the tests need.
# Fast when everything is present: it only asks dpkg. Arguments name further packages (the
# fuzzing tools, for scripts/fuzz.sh).
set -euo pipefail
packages=(
  cmake g++ make pkg-config
  qt6-base-dev qt6-qpa-plugins libgl-dev
  nlohmann-json3-dev libcurl4-openssl-dev libzip-dev libpsl-dev libxml2-dev
  libgtest-dev libgmock-dev libxlsxwriter-dev qtkeychain-qt6-dev
  qt6-translations-l10n
  yt-dlp ffmpeg fonts-noto-cjk
  xvfb xauth python3 curl
  python3-openpyxl
  aria2
)
packages+=("$@")
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "Installing: ${missing[*]}"
sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
