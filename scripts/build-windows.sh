#!/usr/bin/env bash
# Cross-builds zorvell for 64-bit Windows with MinGW-w64, gathers dist/windows/ and packs it as
# dist/zorvell-{version}-setup.exe (NSIS) and dist/zorvell-{version}-windows-x64.zip.
#
# The libraries the program needs (zlib, libzip, libcurl with Schannel TLS, libpsl, libxml2,
# qtbase,
# libxlsxwriter) are built from Debian's source packages into a cache outside the repository and
# reused; a cold build took 88 minutes on two shared cores, 79 of them qtbase. Every source
# package is downloaded first: one that cannot be had stops the script at once, naming it, and
# not hours later in the middle of the builds.
#
#   bash scripts/build-windows.sh          # libraries (cached), program and tests, dist/
#   bash scripts/build-windows.sh deps     # only the cached libraries
#   bash scripts/build-windows.sh sources  # only the source packages' download
#
# ZORVELL_WIN_CACHE moves the cache (default ~/.cache/zorvell-windows); JOBS sets parallelism;
# ZORVELL_WIN_SOURCES replaces the list of source packages (to try the stop on a missing one).
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
CACHE=${ZORVELL_WIN_CACHE:-$HOME/.cache/zorvell-windows}
PREFIX=$CACHE/prefix
SOURCES=$CACHE/src
STAMPS=$PREFIX/stamps
JOBS=${JOBS:-2}
HOST=x86_64-w64-mingw32
TOOLCHAIN=$ROOT/cmake/mingw-w64.cmake
BUILD=$ROOT/build-windows
DIST=$ROOT/dist/windows
MODE=${1:-all}

export ZORVELL_WIN_PREFIX=$PREFIX
mkdir -p "$SOURCES" "$STAMPS"

log() { printf '== %s\n' "$*" >&2; }
die() {
  log "$*"
  exit 1
}

# Debian's source packages of the libraries above, smallest first so that a missing one is
# found before the long downloads.
read -r -a SOURCE_PACKAGES <<<"${ZORVELL_WIN_SOURCES:-zlib libzip libxlsxwriter libpsl libxml2 curl qt6-base}"

# Installing packages and adding an apt source need root: sudo unless root already.
as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

install_tools() {
  local packages=(g++-mingw-w64-x86-64-posix mingw-w64-tools binutils-mingw-w64-x86-64
    wine64 wine cmake ninja-build meson pkg-config dpkg-dev qt6-base-dev qt6-base-dev-tools
    publicsuffix qt6-translations-l10n nlohmann-json3-dev googletest xvfb xauth x11-utils nsis)
  local missing=() p
  for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return
  log "installing ${missing[*]}"
  as_root apt-get update -qq
  as_root env DEBIAN_FRONTEND=noninteractive \
    apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# apt-get source needs a deb-src entry; add Debian's own in a file of its own.
ensure_deb_src() {
  if grep -rqsE '^(deb-src|Types:.*deb-src)' /etc/apt/sources.list /etc/apt/sources.list.d/; then
    return
  fi
  log "adding deb-src for bookworm"
  as_root tee /etc/apt/sources.list.d/zorvell-deb-src.sources >/dev/null <<'SRC'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
  as_root apt-get update -qq
}

# Downloads every source package not yet in the cache, before anything is installed or built.
# A download that stopped half-way leaves no .fetched mark and is done again; a folder that a
# source package was unpacked into (by an earlier version of this script) counts as fetched.
fetch_sources() {
  local package
  for package in "${SOURCE_PACKAGES[@]}"; do
    [ -e "$SOURCES/$package/.fetched" ] && continue
    [ -n "$(find "$SOURCES/$package" -mindepth 1 -maxdepth 1 -type d 2>/dev/null)" ] && continue
    ensure_deb_src
    log "$package: downloading its source package"
    rm -rf "$SOURCES/$package" && mkdir -p "$SOURCES/$package"
    if ! (cd "$SOURCES/$package" && apt-get source --download-only -qq "$package" >&2); then
      rm -rf "${SOURCES:?}/$package"
      die "the source package $package cannot be had from apt's deb-src entries (see above): stopping before any build"
    fi
    touch "$SOURCES/$package/.fetched"
  done
}

# Unpacks a downloaded source package (patches applied) once; prints its folder.
source_dir() {
  local package=$1 dir
  dir=$(find "$SOURCES/$package" -mindepth 1 -maxdepth 1 -type d 2>/dev/null | head -n1)
  if [ -z "$dir" ]; then
    # apt checked the files against the signed index; dpkg-source need not look for a keyring.
    (cd "$SOURCES/$package" && dpkg-source --no-check -x ./*.dsc >&2)
    dir=$(find "$SOURCES/$package" -mindepth 1 -maxdepth 1 -type d | head -n1)
  fi
  printf '%s\n' "$dir"
}

cmake_cross() {
  cmake -G Ninja -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$PREFIX" "$@"
}

# build_dep NAME FUNCTION: runs FUNCTION unless NAME's install stamp exists.
build_dep() {
  local name=$1 fn=$2
  if [ -e "$STAMPS/$name" ]; then
    log "$name: cached"
    return
  fi
  local start=$SECONDS
  log "$name: building"
  "$fn"
  touch "$STAMPS/$name"
  log "$name: done in $(((SECONDS - start) / 60)) min"
}

build_zlib() {
  local src
  src=$(source_dir zlib)
  rm -rf "$CACHE/build/zlib"
  # Static only: Debian's repacked source lacks the DLL's resource file. libzip and
  # libcurl carry it inside their DLLs.
  cmake_cross -S "$src" -B "$CACHE/build/zlib"
  cmake --build "$CACHE/build/zlib" --target zlibstatic -j "$JOBS"
  mkdir -p "$PREFIX/include" "$PREFIX/lib"
  cp "$src/zlib.h" "$CACHE/build/zlib/zconf.h" "$PREFIX/include/"
  cp "$CACHE/build/zlib/libzlibstatic.a" "$PREFIX/lib/libz.a"
}

build_libzip() {
  local src
  src=$(source_dir libzip)
  rm -rf "$CACHE/build/libzip"
  cmake_cross -S "$src" -B "$CACHE/build/libzip" -DBUILD_SHARED_LIBS=ON \
    -DENABLE_BZIP2=OFF -DENABLE_LZMA=OFF -DENABLE_ZSTD=OFF -DENABLE_OPENSSL=OFF \
    -DENABLE_GNUTLS=OFF -DENABLE_MBEDTLS=OFF -DENABLE_WINDOWS_CRYPTO=ON \
    -DBUILD_TOOLS=OFF -DBUILD_REGRESS=OFF -DBUILD_EXAMPLES=OFF -DBUILD_DOC=OFF \
    -DBUILD_OSSFUZZ=OFF
  cmake --build "$CACHE/build/libzip" -j "$JOBS"
  cmake --install "$CACHE/build/libzip"
}

build_curl() {
  local src
  src=$(source_dir curl)
  rm -rf "$CACHE/build/curl"
  cmake_cross -S "$src" -B "$CACHE/build/curl" -DBUILD_SHARED_LIBS=ON -DBUILD_CURL_EXE=OFF \
    -DBUILD_TESTING=OFF -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DCURL_USE_LIBSSH2=OFF \
    -DCURL_USE_LIBPSL=OFF -DUSE_LIBIDN2=OFF -DUSE_NGHTTP2=OFF -DCURL_BROTLI=OFF \
    -DCURL_ZSTD=OFF -DENABLE_MANUAL=OFF -DCURL_DISABLE_LDAP=ON -DCURL_CA_PATH=none \
    -DCURL_CA_BUNDLE=none
  cmake --build "$CACHE/build/curl" -j "$JOBS"
  cmake --install "$CACHE/build/curl"
}

# libpsl with the public suffix list built in, taken from the host's publicsuffix package; no
# IDN library: the program looks up host names in their ASCII form. Its own psl tool needs
# localtime_r, which MinGW declares only on request.
build_libpsl() {
  local src cross=$CACHE/build/meson-cross.ini
  src=$(source_dir libpsl)
  rm -rf "$CACHE/build/libpsl"
  mkdir -p "$CACHE/build"
  cat >"$cross" <<CROSS
[binaries]
c = '$HOST-gcc-posix'
ar = '$HOST-ar'
strip = '$HOST-strip'
windres = '$HOST-windres'

[host_machine]
system = 'windows'
cpu_family = 'x86_64'
cpu = 'x86_64'
endian = 'little'
CROSS
  meson setup "$CACHE/build/libpsl" "$src" --cross-file "$cross" --prefix "$PREFIX" \
    --buildtype release -Ddefault_library=shared -Druntime=no -Dbuiltin=true -Ddocs=false \
    -Dpsl_file=/usr/share/publicsuffix/public_suffix_list.dat \
    -Dc_args=-D_POSIX_THREAD_SAFE_FUNCTIONS
  meson compile -C "$CACHE/build/libpsl" -j "$JOBS"
  meson install -C "$CACHE/build/libpsl"
}

# libxml2 reads a Baidu page's HTML. No iconv on Windows: libxml2 then knows UTF-8, UTF-16 and
# the ISO 8859 charsets itself, and the program takes the Chinese code pages from the system.
# Only the library, its headers and its pkg-config file are installed (not the documentation).
build_libxml2() {
  local src
  src=$(source_dir libxml2)
  rm -rf "$CACHE/build/libxml2"
  cmake_cross -S "$src" -B "$CACHE/build/libxml2" -DBUILD_SHARED_LIBS=ON \
    -DLIBXML2_WITH_ICONV=OFF -DLIBXML2_WITH_ICU=OFF -DLIBXML2_WITH_LZMA=OFF \
    -DLIBXML2_WITH_ZLIB=OFF -DLIBXML2_WITH_PYTHON=OFF -DLIBXML2_WITH_PROGRAMS=OFF \
    -DLIBXML2_WITH_TESTS=OFF -DLIBXML2_WITH_HTTP=OFF -DLIBXML2_WITH_FTP=OFF \
    -DLIBXML2_WITH_MODULES=OFF
  cmake --build "$CACHE/build/libxml2" -j "$JOBS"
  cmake --install "$CACHE/build/libxml2" --component runtime
  cmake --install "$CACHE/build/libxml2" --component development
}

# qtbase: Core, Gui, Widgets (and Test for the test programs), the windows platform plugin
# and the windowsvista style. The host's Qt 6.4.2 supplies moc, rcc and uic. Debian's
# source lacks wintab.h, hence no tablet events; the windows plugin needs OpenGL in 6.4.
build_qtbase() {
  local src
  src=$(source_dir qt6-base)
  rm -rf "$CACHE/build/qtbase"
  cmake_cross -S "$src" -B "$CACHE/build/qtbase" \
    -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake \
    -DBUILD_SHARED_LIBS=ON -DQT_BUILD_TESTS=OFF -DQT_BUILD_EXAMPLES=OFF \
    -DFEATURE_dbus=OFF -DFEATURE_sql=OFF -DFEATURE_printsupport=OFF -DFEATURE_openssl=OFF \
    -DFEATURE_network=OFF -DFEATURE_concurrent=OFF -DFEATURE_xml=OFF \
    -DFEATURE_tabletevent=OFF -DFEATURE_opengl_dynamic=ON \
    -DFEATURE_system_zlib=OFF -DFEATURE_zstd=OFF
  nice -n 10 cmake --build "$CACHE/build/qtbase" -j "$JOBS"
  cmake --install "$CACHE/build/qtbase"
}

# nlohmann_json is header-only: copied into the prefix so the cross build never looks
# into the host's /usr/include.
install_json() {
  mkdir -p "$PREFIX/include" "$PREFIX/share/cmake"
  cp -r /usr/include/nlohmann "$PREFIX/include/"
  cp -r /usr/share/cmake/nlohmann_json "$PREFIX/share/cmake/"
}

build_googletest() {
  rm -rf "$CACHE/build/googletest"
  cmake_cross -S /usr/src/googletest -B "$CACHE/build/googletest" -Dgtest_disable_pthreads=OFF
  cmake --build "$CACHE/build/googletest" -j "$JOBS"
  cmake --install "$CACHE/build/googletest"
}

# The results workbook's writer; the tests also write their workbooks with it, independently of
# the program's reader.
build_xlsxwriter() {
  local src
  src=$(source_dir libxlsxwriter)
  rm -rf "$CACHE/build/xlsxwriter"
  cmake_cross -S "$src" -B "$CACHE/build/xlsxwriter" -DBUILD_SHARED_LIBS=ON -DBUILD_TESTS=OFF \
    -DBUILD_EXAMPLES=OFF
  cmake --build "$CACHE/build/xlsxwriter" -j "$JOBS"
  cmake --install "$CACHE/build/xlsxwriter"
}

build_deps() {
  fetch_sources
  install_tools
  build_dep zlib build_zlib
  build_dep libzip build_libzip
  build_dep curl build_curl
  build_dep libpsl build_libpsl
  build_dep libxml2 build_libxml2
  build_dep json install_json
  build_dep qtbase build_qtbase
  build_dep googletest build_googletest
  build_dep xlsxwriter build_xlsxwriter
}

build_program() {
  log "zorvell: building"
  # A compiler cache, where installed, makes rebuilds cheap; none also clears a cached one.
  local launcher
  launcher=$(command -v ccache || true)
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER_LAUNCHER="$launcher" \
    -DZORVELL_WIN_PREFIX="$PREFIX" \
    -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake
  nice -n 5 cmake --build "$BUILD" -j "$JOBS" --target zorvell core_tests windows_smoke
}

# The DLLs a binary imports that are not part of Windows itself: from the prefix or the
# MinGW runtime, followed through their own imports.
copy_dlls() {
  local binary=$1 into=$2 dll found dir
  local search=("$PREFIX/bin" "$(dirname "$(x86_64-w64-mingw32-g++-posix -print-file-name=libstdc++-6.dll)")"
    /usr/x86_64-w64-mingw32/lib)
  for dll in $(x86_64-w64-mingw32-objdump -p "$binary" | sed -n 's/^\s*DLL Name: //p'); do
    [ -e "$into/$dll" ] && continue
    found=
    for dir in "${search[@]}"; do
      if [ -e "$dir/$dll" ]; then found=$dir/$dll; break; fi
    done
    [ -n "$found" ] || continue # a system DLL
    cp "$found" "$into/"
    copy_dlls "$into/$dll" "$into"
  done
}

gather_dist() {
  log "gathering $DIST"
  rm -rf "$DIST"
  mkdir -p "$DIST/platforms" "$DIST/styles" "$DIST/translations"
  cp "$BUILD/zorvell.exe" "$DIST/"
  cp "$PREFIX/plugins/platforms/qwindows.dll" "$DIST/platforms/"
  cp "$PREFIX/plugins/styles/qwindowsvistastyle.dll" "$DIST/styles/"
  cp /usr/share/qt6/translations/qtbase_zh_CN.qm "$DIST/translations/"
  local binary
  for binary in "$DIST/zorvell.exe" "$DIST/platforms/qwindows.dll" "$DIST/styles/qwindowsvistastyle.dll"; do
    copy_dlls "$binary" "$DIST"
  done
  x86_64-w64-mingw32-strip "$DIST"/*.dll "$DIST"/*.exe "$DIST"/*/*.dll
}

# The installer and the portable zip, named by the version the build was made with.
package_dist() {
  local version maker_url
  version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$BUILD/CMakeCache.txt")
  maker_url=$(sed -n 's/^ZORVELL_MAKER_URL:STRING=//p' "$BUILD/CMakeCache.txt")
  log "packing zorvell $version"
  bash "$ROOT/scripts/package-windows.sh" "$DIST" "$version" "$ROOT/dist" "$maker_url"
}

# In a function, so bash has read the whole script before it runs: editing it during a long
# build cannot change what the running build does.
main() {
  local start=$SECONDS
  if [ "$MODE" = sources ]; then
    fetch_sources
    log "all ${#SOURCE_PACKAGES[@]} source packages are in $SOURCES"
    return
  fi
  build_deps
  [ "$MODE" = deps ] && return
  build_program
  gather_dist
  package_dist
  log "done in $(((SECONDS - start) / 60)) min: $DIST ($(du -sh "$DIST" | cut -f1))"
}

main
