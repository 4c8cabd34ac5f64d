# Shared by the scripts: install what is missing, configure and build.
# shellcheck shell=bash

KORVADEN_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# Packages the build, the tests, the demo and the benchmark need on Debian;
# the last line: the manual page and the checkers of the Debian package
# (lintian, desktop-file-validate, appstreamcli, readelf, systemd-analyze
# for the schedule's user units).
KORVADEN_PACKAGES=(
  cmake g++ make pkg-config
  qt6-base-dev libgl-dev
  libmariadb-dev libmariadb3 mariadb-server mariadb-client libutfcpp-dev libcurl4-openssl-dev
  libgtest-dev
  xvfb xauth xdotool x11-utils libx11-dev fonts-dejavu-core
  python3 python3-pymysql python3-aiosmtpd openssl
  clang libclang-rt-14-dev
  gzip groff-base man-db lintian desktop-file-utils appstream binutils systemd
)

# What the Windows build needs on top of KORVADEN_PACKAGES (which bring
# CMake, utfcpp, the test server, and the X tools and Python with PyMySQL
# of the window tests): the mingw-w64 cross compilers, the 32-bit mingw-w64
# linker (a 32-bit DLL for a test of the program's library check), Wine to
# run the programs and their tests, NSIS for the installer, dpkg-dev for
# apt-get source (scripts/winclient) and GoogleTest's source for the Windows
# test programs. Wine's schannel (TLS) uses GnuTLS, which libwine only
# recommends. The 32-bit Wine is not needed: the programs are 64-bit, and
# wineboot's "wine32 is missing" notes are harmless. The installer's
# documentation: HTML pages made with Python-Markdown, and the notices of
# mingw-w64's runtime from its Debian copyright file.
KORVADEN_WINDOWS_PACKAGES=(
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix mingw-w64-tools binutils-mingw-w64-i686
  wine64 wine libgnutls30 nsis
  dpkg-dev googletest
  mingw-w64-common python3-markdown
)

# as_root WHAT COMMAND...: runs COMMAND as root, through sudo for another
# user; WHAT says what needs it when there is no sudo.
as_root() {
  local what=$1; shift
  [ "$(id -u)" = 0 ] && { "$@"; return; }
  command -v sudo >/dev/null || { echo "$what; run as root or install sudo." >&2; return 1; }
  sudo "$@"
}

# Installs the packages that are not installed yet; a second run installs
# nothing and does not touch the package lists.
install_missing() {
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local what="Missing packages (${missing[*]})"
  echo "Installing: ${missing[*]}"
  as_root "$what" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  # The packages' own services are not wanted: the scripts start their own servers.
  as_root "$what" env DEBIAN_FRONTEND=noninteractive RUNLEVEL=1 apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# The folder the builds go into: the checkout itself, unless it or a folder
# above it can be changed by other users (a clone under /tmp). The programs
# refuse a client library in such a place, and the tests load theirs from
# the build folder; the builds then go into the user's cache folder instead,
# one folder per checkout.
build_base() {
  local d=$KORVADEN_ROOT owner
  while :; do
    owner=$(stat -c %u "$d")
    if [ -n "$(find "$d" -maxdepth 0 \( -perm -0002 -o -perm -0020 \) -print)" ] \
       || { [ "$owner" != 0 ] && [ "$owner" != "$(id -u)" ]; }; then
      local base
      base=${XDG_CACHE_HOME:-$HOME/.cache}/korvaden-builds/$(printf '%s' "$KORVADEN_ROOT" | sha1sum | cut -c1-12)
      mkdir -p "$base" && chmod 700 "$(dirname "$base")" "$base"
      echo "$base"
      return
    fi
    [ "$d" = / ] && break
    d=$(dirname "$d")
  done
  echo "$KORVADEN_ROOT"
}
KORVADEN_BUILD_BASE=$(build_base)
[ "$KORVADEN_BUILD_BASE" = "$KORVADEN_ROOT" ] \
  || echo "The checkout lies in a folder other users can change: building in $KORVADEN_BUILD_BASE" >&2

# configure_and_build BUILD_DIR [cmake args...]
# With KORVADEN_BUILD_TARGET set, only that target (and what it needs) is built.
configure_and_build() {
  local dir=$1; shift
  cmake -S "$KORVADEN_ROOT" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$dir" -j "$(nproc)" ${KORVADEN_BUILD_TARGET:+--target "$KORVADEN_BUILD_TARGET"}
}

# build_windows BUILD_DIR [cmake args...]
# The Windows build with mingw-w64, against the client library and libcurl
# that scripts/winclient builds into BUILD_DIR/winclient and BUILD_DIR/wincurl
# (cached there).
build_windows() {
  local dir=$1; shift
  "$KORVADEN_ROOT/scripts/winclient" "$dir"
  configure_and_build "$dir" -DCMAKE_TOOLCHAIN_FILE="$KORVADEN_ROOT/cmake/mingw-w64.cmake" \
    -DMARIADB_INCLUDE_DIR="$dir/winclient/include" -DKORVADEN_WINCLIENT_DIR="$dir/winclient" \
    -DKORVADEN_WINCURL_DIR="$dir/wincurl" "$@"
}

# need_commands COMMAND...: says which are missing (they come with the
# package lists above).
need_commands() {
  local c missing=()
  for c in "$@"; do command -v "$c" >/dev/null || missing+=("$c"); done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Missing ${missing[*]}: install KORVADEN_PACKAGES and KORVADEN_WINDOWS_PACKAGES (scripts/lib.sh)." >&2
  return 1
}

# wait_gone PID [TENTHS]: waits until the process has ended (or is a zombie:
# where nothing reaps orphans, a dead process stays one); 1 if it has not.
wait_gone() {
  local pid=$1 n=${2:-50}
  while :; do
    kill -0 "$pid" 2>/dev/null || return 0
    case $(ps -o stat= -p "$pid" 2>/dev/null) in Z*) return 0 ;; esac
    [ "$n" -gt 0 ] || return 1
    sleep 0.1
    n=$((n - 1))
  done
}

# Starts an X server of its own on a display number it picks itself
# (-displayfd: never a fixed number, so runs side by side do not collide),
# reachable only through its local socket, and returns once the display
# answers. Sets KORVADEN_XVFB_PID and KORVADEN_XVFB_DISPLAY (":N"). It runs
# detached from the caller's output, so a test runner that waits for its
# test's output does not wait for it.
#
# -noreset: by default an X server resets itself whenever its last client
# disconnects, and refuses connections while it does. A short-lived client
# (xdotool looking for a window, this function's own xdpyinfo) that leaves
# while the program under test is still starting would then make the
# program's own connection fail now and then: Qt aborts with "no Qt platform
# plugin could be initialized" (exit code 134), Wine's programs cannot open
# the display.
xvfb_start() {
  local f n
  need_commands Xvfb xdpyinfo || return 1
  f=$(mktemp "${TMPDIR:-/tmp}/korvaden-xvfb.XXXXXX")
  # setsid: a Ctrl-C meant for the test runner does not take the display
  # away from Wine's programs, which then hang instead of ending; it goes
  # with xvfb_stop after them.
  setsid Xvfb -displayfd 3 -nolisten tcp -noreset -screen 0 1280x1024x24 3>"$f" </dev/null >/dev/null 2>&1 &
  KORVADEN_XVFB_PID=$!
  for _ in $(seq 1 100); do
    [ -s "$f" ] && break
    wait_gone "$KORVADEN_XVFB_PID" 0 && break
    sleep 0.1
  done
  n=$(tr -dc 0-9 <"$f")
  rm -f "$f"
  if [ -z "$n" ]; then
    xvfb_stop
    echo "Xvfb did not start." >&2
    return 1
  fi
  KORVADEN_XVFB_DISPLAY=:$n
  for _ in $(seq 1 100); do
    xdpyinfo -display "$KORVADEN_XVFB_DISPLAY" >/dev/null 2>&1 && return 0
    wait_gone "$KORVADEN_XVFB_PID" 0 && break
    sleep 0.1
  done
  xvfb_stop
  echo "Xvfb on $KORVADEN_XVFB_DISPLAY does not answer." >&2
  return 1
}

# Stops the X server of xvfb_start (or the one whose process id is given).
xvfb_stop() {
  local pid=${1:-${KORVADEN_XVFB_PID:-}}
  [ -n "$pid" ] || return 0
  kill "$pid" 2>/dev/null || true
  wait_gone "$pid" 50 || kill -KILL "$pid" 2>/dev/null || true
  [ "$pid" = "${KORVADEN_XVFB_PID:-}" ] && KORVADEN_XVFB_PID=
  return 0
}
