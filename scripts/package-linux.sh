#!/usr/bin/env bash
# Makes the Debian package dist/zorvell_{version}_amd64.deb: builds the program alone into build/,
# packs what `cmake --install` installs with CPack (packaging/linux/deb.cmake), checks that the
# package holds nothing else and has lintian look at it (any error fails).
#
#   bash scripts/package-linux.sh
#   sudo apt-get install ./dist/zorvell_{version}_amd64.deb
set -euo pipefail
cd "$(dirname "$0")/.."

log() { printf '== %s\n' "$*" >&2; }

# dpkg-shlibdeps (dpkg-dev) finds the package's Depends; lintian checks the result.
bash scripts/setup.sh dpkg-dev lintian
# The changelog entry carries the last commit's date, not the hour of packing.
SOURCE_DATE_EPOCH=$(git log -1 --format=%ct 2>/dev/null || date +%s)
export SOURCE_DATE_EPOCH
bash scripts/build.sh zorvell

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build/CMakeCache.txt)
package=zorvell_${version}_$(dpkg --print-architecture).deb
rm -rf build/cpack
cpack --config build/CPackConfig.cmake -B build/cpack >build/cpack.log ||
  { cat build/cpack.log >&2; exit 1; }
mkdir -p dist
mv "build/cpack/$package" "dist/$package"

# Only the program's own files: an install rule another target adds fails here, not on a user's
# machine.
unexpected=$(dpkg-deb --fsys-tarfile "dist/$package" | tar -t | grep -vxE \
  '\./|\./usr/|\./usr/bin/|\./usr/bin/zorvell|\./usr/share/|\./usr/share/applications/(zorvell\.desktop)?|\./usr/share/doc/(zorvell/(copyright|changelog\.gz)?)?|\./usr/share/man/(man1/(zorvell\.1\.gz)?)?|\./usr/share/icons/(hicolor/(([0-9]+x[0-9]+|scalable)/(apps/(zorvell\.(png|svg))?)?)?)?' ||
  true)
if [ -n "$unexpected" ]; then
  log "dist/$package holds files that are not the program's:"
  printf '%s\n' "$unexpected" >&2
  exit 1
fi

dpkg-deb --field "dist/$package" Package Version Depends Recommends Installed-Size
log "lintian"
lintian --info "dist/$package"
log "dist/$package"
