#!/usr/bin/env bash
# Checks that the README's commands work on a machine that never built the project: makes a
# minimal Debian 12 root in DIR, clones the repository's committed HEAD into it, installs only
# git, ca-certificates and sudo there, and runs in it as root
#   bash scripts/run.sh        the set-up and the program's build, on a virtual display until
#                              the program's window is shown;
#   bash scripts/test.sh       the build of everything else and the whole test suite;
# and with --windows also bash scripts/build-windows.sh and bash scripts/test-windows.sh
# (about 90 minutes cold). Prints what each step took; stops non-zero at the first failure.
#
# With --deb it builds nothing there: it installs dist/zorvell_{version}_amd64.deb (made before
# with bash scripts/package-linux.sh) with apt-get, without the recommended packages, so that the
# package's own dependencies must suffice; opens the installed program's window as a user of the
# root; removes the package with --purge and shows that the user's settings stay.
#
#   sudo bash scripts/check-fresh.sh [--windows | --deb] DIR    # DIR: a new or empty folder
#
# Needs root (debootstrap, chroot, mounts) and reaches only the Debian mirror that the host's
# apt uses. DIR is kept afterwards, with each step's log in DIR/check-fresh/; remove it with
# rm -rf --one-file-system DIR.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
SUITE=bookworm
PROJECT=/root/zorvell # the clone, inside the new root
WINDOW_TIMEOUT=14400  # seconds run.sh may take to show the window: set-up and a cold build

log() { printf '== %s\n' "$*" >&2; }
die() {
  log "$*"
  exit 1
}

WINDOWS=0
DEB=0
case ${1:-} in
  --windows) WINDOWS=1; shift ;;
  --deb) DEB=1; shift ;;
esac
[ $# -eq 1 ] || {
  echo "usage: sudo bash scripts/check-fresh.sh [--windows | --deb] DIR" >&2
  exit 2
}
[ "$(id -u)" -eq 0 ] || die "needs root: debootstrap, chroot and mounts"
mkdir -p "$1"
TARGET=$(realpath "$1")
[ -z "$(ls -A "$TARGET")" ] || die "$TARGET is not empty: give a new or empty folder"
LOGS=$TARGET/check-fresh
mkdir -p "$LOGS"
# Runs a command in the new root in a login-like environment, nothing of the host's. An array,
# not a function, so that a command started in the background is the process itself.
IN_ROOT=(chroot "$TARGET" /usr/bin/env -i HOME=/root LANG=C.UTF-8 TERM=dumb
  PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin)

# --- the new root's processes and mounts, undone on every exit -------------------------------

# Processes whose root is the new root: only this check starts any there.
root_pids() {
  find /proc -mindepth 2 -maxdepth 2 -name root -lname "$TARGET" 2>/dev/null | cut -d/ -f3
}

stop_root_processes() {
  local pids _
  mapfile -t pids < <(root_pids)
  [ ${#pids[@]} -gt 0 ] || return 0
  kill -TERM "${pids[@]}" 2>/dev/null || true
  for _ in $(seq 10); do
    sleep 0.5
    mapfile -t pids < <(root_pids)
    [ ${#pids[@]} -gt 0 ] || return 0
  done
  kill -KILL "${pids[@]}" 2>/dev/null || true
  sleep 0.5
}

# Mounts at or below the new root, deepest first.
root_mounts() {
  findmnt -rn -o TARGET | awk -v root="$TARGET" '$0 == root || index($0, root "/") == 1' | sort -r
}

unmount_root() {
  local mount
  for mount in $(root_mounts); do
    umount "$mount" 2>/dev/null || umount -l "$mount"
  done
}

CHILD=        # a host command running in the background (see background)
XVFB=         # the virtual display, a host process
CURRENT=      # the step under way
CURRENT_LOG=  # its log
STEP_START=$SECONDS
SUMMARY=()
START=$SECONDS

took() { printf '%d min %02d s' $(($1 / 60)) $(($1 % 60)); }

finish() {
  local status=$?
  trap - EXIT INT TERM
  [ -n "$CHILD" ] && kill "$CHILD" 2>/dev/null
  [ -n "$XVFB" ] && kill "$XVFB" 2>/dev/null
  stop_root_processes
  unmount_root
  if [ $status -ne 0 ] && [ -n "$CURRENT" ]; then
    SUMMARY+=("$(printf '%-44s FAILED after %s' "$CURRENT" "$(took $((SECONDS - STEP_START)))")")
    if [ -s "$CURRENT_LOG" ]; then
      log "the end of $CURRENT_LOG:"
      tail -n 40 "$CURRENT_LOG" >&2
    fi
  fi
  echo
  printf '%s\n' "${SUMMARY[@]}"
  printf '%-44s %s\n' "total" "$(took $((SECONDS - START)))"
  if [ -n "$(root_mounts)" ]; then
    log "mounts left under $TARGET:"
    root_mounts >&2
    status=1
  else
    log "no mounts left under $TARGET"
  fi
  if [ $status -eq 0 ]; then log "passed"; else log "FAILED"; fi
  exit $status
}
trap finish EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# --- steps ------------------------------------------------------------------------------------

# step NAME COMMAND...: runs COMMAND and records how long it took; a failure ends the check.
step() {
  CURRENT=$1
  CURRENT_LOG=$LOGS/$(printf '%s' "$1" | tr -c 'A-Za-z0-9\n' '-' | tr -s '-').log
  STEP_START=$SECONDS
  shift
  log "$CURRENT (log: $CURRENT_LOG)"
  "$@"
  SUMMARY+=("$(printf '%-44s %s' "$CURRENT" "$(took $((SECONDS - STEP_START)))")")
  log "$CURRENT: done in $(took $((SECONDS - STEP_START)))"
  CURRENT=
}

# Runs a command in the background into the step's log and waits for it, so that an interrupt
# is handled at once instead of after the command.
background() {
  "$@" >>"$CURRENT_LOG" 2>&1 &
  CHILD=$!
  wait "$CHILD"
  CHILD=
}


# The host's Debian 12 entries as "URI SUITE COMPONENT..." lines, from both apt formats.
host_debian_sources() {
  local file
  for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -e "$file" ] || continue
    sed -E 's/#.*//; s/\[[^]]*\]//' "$file" |
      awk -v suite="$SUITE" '$1 == "deb" && index($3, suite) == 1 { $1 = ""; print substr($0, 2) }'
  done
  for file in /etc/apt/sources.list.d/*.sources; do
    [ -e "$file" ] || continue
    awk -v suite="$SUITE" '
      function flush(   u, s, i, j, nu, ns, c) {
        c = f["components"]
        gsub(/^[ \t]+|[ \t]+$/, "", c)
        if (f["types"] ~ /(^| )deb( |$)/ && f["enabled"] !~ /no/) {
          nu = split(f["uris"], u, " "); ns = split(f["suites"], s, " ")
          for (i = 1; i <= nu; i++)
            for (j = 1; j <= ns; j++)
              if (index(s[j], suite) == 1) print u[i], s[j], c
        }
        delete f
      }
      /^#/ { next }
      /^[ \t]*$/ { flush(); next }
      /^[ \t]/ { f[key] = f[key] " " $0; next }
      { key = tolower(substr($0, 1, index($0, ":") - 1)); f[key] = substr($0, index($0, ":") + 1) }
      END { flush() }' "$file"
  done
}

host_tools() {
  local packages=(debootstrap xvfb x11-utils) missing=() package
  for package in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
      missing+=("$package")
  done
  [ ${#missing[@]} -eq 0 ] && return
  background apt-get update -qq
  background env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"
}

make_root() {
  background debootstrap --variant=minbase "$SUITE" "$TARGET" "$MIRROR"
}

# Name resolution and the host's Debian sources, then the kernel's file systems.
prepare_root() {
  rm -f "$TARGET/etc/resolv.conf"
  cp /etc/resolv.conf "$TARGET/etc/resolv.conf"
  [ -e "$TARGET/etc/hosts" ] || cp /etc/hosts "$TARGET/etc/hosts"
  printf 'deb %s\n' "${SOURCES[@]}" >"$TARGET/etc/apt/sources.list"
  cat "$TARGET/etc/apt/sources.list" >>"$CURRENT_LOG"
  local dir
  for dir in proc sys dev dev/pts; do
    mount --bind "/$dir" "$TARGET/$dir"
    mount --make-private "$TARGET/$dir"
  done
}

clone() {
  background git clone -q --no-hardlinks "$ROOT" "$TARGET$PROJECT"
  background git -C "$TARGET$PROJECT" checkout -q --detach "$COMMIT"
}

install_prerequisites() {
  background "${IN_ROOT[@]}" apt-get update -qq
  background "${IN_ROOT[@]}" DEBIAN_FRONTEND=noninteractive \
    apt-get install -y -qq --no-install-recommends git ca-certificates sudo
}

in_project() {
  background "${IN_ROOT[@]}" bash -c "cd $PROJECT && $1"
}

run_tests() {
  in_project "bash scripts/test.sh"
  grep -E 'tests passed|tests failed' "$CURRENT_LOG" | tail -n 1
}

# X servers the host has (their sockets are shared with the new root) are marked as taken in the
# root's /tmp, so that test-windows.sh chooses another display.
reserve_host_displays() {
  local display
  for display in $(sed -nE 's|.*@/tmp/\.X11-unix/X([0-9]+)$|\1|p' /proc/net/unix | sort -u) \
    $(find /tmp -maxdepth 1 -name '.X*-lock' | sed -nE 's|^/tmp/\.X([0-9]+)-lock$|\1|p'); do
    touch "$TARGET/tmp/.X$display-lock"
  done
}

# The window counts as shown when a top-level window titled "Ostrika…" is mapped; prints its line
# of xwininfo: title, class and geometry.
shown_window() {
  local -x LC_ALL=C.UTF-8 # titles as they are, not escaped
  local id line
  while read -r id line; do
    if xwininfo -id "$id" 2>/dev/null | grep -q 'Map State: IsViewable'; then
      printf '%s\n' "$line"
      return 0
    fi
  done < <(xwininfo -root -children 2>/dev/null | grep -E '^ +0x[0-9a-f]+ "Ostrika')
  return 1
}

# COMMAND (a shell command run in the new root) on a virtual display until the program's window
# is shown; then both are ended, the program by a termination request, which it answers by
# writing its files. The display is the host's, as a desktop would be: the program must not need
# an X server of its own machine.
show_window() {
  local command=$1 display=99 app waited=0 window=
  while [ -e "/tmp/.X$display-lock" ] || grep -q "@/tmp/.X11-unix/X$display\$" /proc/net/unix; do
    display=$((display + 1))
  done
  local -x DISPLAY=:$display
  Xvfb "$DISPLAY" -screen 0 1920x1080x24 -nolisten tcp >"$LOGS/xvfb.log" 2>&1 &
  XVFB=$!
  until xdpyinfo >/dev/null 2>&1; do
    kill -0 "$XVFB" 2>/dev/null || die "Xvfb did not start: $(tail -n 3 "$LOGS/xvfb.log")"
    [ $waited -lt 300 ] || die "Xvfb did not answer within 30 s"
    sleep 0.1
    waited=$((waited + 1))
  done
  # A session of its own, so that ending it ends everything the command started.
  setsid "${IN_ROOT[@]}" DISPLAY="$DISPLAY" bash -c "$command" >>"$CURRENT_LOG" 2>&1 &
  app=$!
  waited=0
  until window=$(shown_window); do
    kill -0 "$app" 2>/dev/null || die "$command ended before a window was shown"
    [ $waited -lt $WINDOW_TIMEOUT ] || die "no window within $WINDOW_TIMEOUT s"
    sleep 1
    waited=$((waited + 1))
  done
  echo "window shown after $(took $((SECONDS - STEP_START))): $window"
  kill -TERM -- "-$app" 2>/dev/null || true
  wait "$app" 2>/dev/null || true
  kill "$XVFB"
  wait "$XVFB" 2>/dev/null || true
  XVFB=
}

run_program() {
  show_window "cd $PROJECT && exec bash scripts/run.sh"
}

# --- the Debian package -----------------------------------------------------------------------

DEB_USER=viewer # the desktop user of the new root; a desktop session never runs as root
DEB_STATE=/home/$DEB_USER/.local/share/zorvell/zorvell_state.json

deb_install() {
  cp "$PACKAGE" "$TARGET/root/"
  background "${IN_ROOT[@]}" apt-get update -qq
  local before after
  before=$("${IN_ROOT[@]}" dpkg-query -f '.\n' -W | wc -l)
  background "${IN_ROOT[@]}" DEBIAN_FRONTEND=noninteractive \
    apt-get install -y --no-install-recommends "./root/$(basename "$PACKAGE")"
  after=$("${IN_ROOT[@]}" dpkg-query -f '.\n' -W | wc -l)
  echo "$(basename "$PACKAGE") installed with $((after - before - 1)) packages it depends on"
  "${IN_ROOT[@]}" dpkg-query -W -f '${Package} ${Version} ${Status}\n' zorvell
}

# The installed program from its desktop entry's command, as a user who can write to no system
# folder; its files must land in that user's data folder.
deb_show_window() {
  background "${IN_ROOT[@]}" useradd --create-home "$DEB_USER"
  local exec
  exec=$(sed -n 's/^Exec=//p' "$TARGET/usr/share/applications/zorvell.desktop")
  show_window "cd /home/$DEB_USER && exec setpriv --reuid=$DEB_USER --regid=$DEB_USER --init-groups \
    env HOME=/home/$DEB_USER $exec"
  [ -s "$TARGET$DEB_STATE" ] || die "no settings file at $DEB_STATE"
  local stray
  stray=$(find "$TARGET/usr" -name 'zorvell_*.json' -o -name zorvell.lock | head -n1)
  [ -z "$stray" ] || die "the program wrote ${stray#"$TARGET"} into a system folder"
  echo "the settings file: $DEB_STATE ($(stat -c %s "$TARGET$DEB_STATE") bytes)"
  "${IN_ROOT[@]}" ls -l "$(dirname "$DEB_STATE")" | sed 1d
}

deb_remove() {
  local before after
  before=$(sha256sum <"$TARGET$DEB_STATE")
  background "${IN_ROOT[@]}" DEBIAN_FRONTEND=noninteractive apt-get purge -y zorvell
  [ ! -e "$TARGET/usr/bin/zorvell" ] || die "/usr/bin/zorvell is still there"
  ! "${IN_ROOT[@]}" dpkg-query -W -f '${Status}' zorvell 2>/dev/null | grep -q 'ok installed' ||
    die "zorvell is still installed"
  [ -e "$TARGET$DEB_STATE" ] || die "the settings file went with the package"
  after=$(sha256sum <"$TARGET$DEB_STATE")
  [ "$before" = "$after" ] || die "the settings file changed when the package was removed"
  echo "package removed; $DEB_STATE stays, unchanged (sha256 ${after:0:16}…)"
}

run_windows_tests() {
  reserve_host_displays
  in_project "bash scripts/test-windows.sh"
  grep -E '^\[==========\] [0-9]+ tests|^window opened' "$CURRENT_LOG" || true
}

# --- the check --------------------------------------------------------------------------------

# In a function, so bash has read the whole script before it runs: editing it during a check
# cannot change what the running check does.
main() {
  COMMIT=$(git -C "$ROOT" rev-parse HEAD)
  log "checking $(git -C "$ROOT" log -1 --format='%h %s' "$COMMIT")"
  [ -z "$(git -C "$ROOT" status --porcelain)" ] || log "uncommitted changes are not part of the check"
  mapfile -t SOURCES < <(host_debian_sources)
  [ ${#SOURCES[@]} -gt 0 ] || die "the host's apt sources have no Debian 12 ($SUITE) entry"
  MIRROR=$(printf '%s\n' "${SOURCES[@]}" | awk -v suite="$SUITE" '$2 == suite { print $1; exit }')
  [ -n "$MIRROR" ] || die "the host's apt sources have no entry for $SUITE itself"
  log "mirror: $MIRROR"

  if [ $DEB -eq 1 ]; then
    local version
    version=$(sed -nE 's/^project\(zorvell VERSION ([0-9.]+).*/\1/p' "$ROOT/CMakeLists.txt")
    PACKAGE=$ROOT/dist/zorvell_${version}_amd64.deb
    [ -e "$PACKAGE" ] || die "no $PACKAGE: make it first with bash scripts/package-linux.sh"
    log "package: $PACKAGE ($(stat -c '%s bytes, made %y' "$PACKAGE"))"
  fi

  step "host: debootstrap, xvfb and x11-utils" host_tools
  step "debootstrap --variant=minbase $SUITE" make_root
  step "resolv.conf, apt sources, mounts" prepare_root
  if [ $DEB -eq 1 ]; then
    step "apt-get install ./$(basename "$PACKAGE")" deb_install
    step "zorvell as a user (window on Xvfb)" deb_show_window
    step "apt-get purge zorvell" deb_remove
    return
  fi
  step "git clone (HEAD ${COMMIT:0:10})" clone
  step "apt-get install git ca-certificates sudo" install_prerequisites
  # The README's order: the first start builds the program alone, the tests build the rest.
  step "bash scripts/run.sh (window on Xvfb)" run_program
  step "bash scripts/test.sh" run_tests
  if [ $WINDOWS -eq 1 ]; then
    step "bash scripts/build-windows.sh" in_project "bash scripts/build-windows.sh"
    step "bash scripts/test-windows.sh" run_windows_tests
  fi
}

main
