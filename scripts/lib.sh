# Shared by the scripts: install what is missing, configure and build.
# shellcheck shell=bash

KORVADEN_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# Packages the build, the tests, the demo and the benchmark need on Debian.
KORVADEN_PACKAGES=(
  cmake g++ make pkg-config
  qt6-base-dev libgl-dev
  libmariadb-dev libmariadb3 mariadb-server mariadb-client libutfcpp-dev
  libgtest-dev
  xvfb xauth xdotool x11-utils libx11-dev fonts-dejavu-core
  python3 python3-pymysql openssl
  clang libclang-rt-14-dev
)

# What the Windows build needs on top of KORVADEN_PACKAGES (which bring
# CMake, utfcpp, the test server, and the X tools and Python with PyMySQL
# of the window tests): the mingw-w64 cross compilers, the 32-bit mingw-w64
# linker (a 32-bit DLL for a test of the program's library check), Wine to
# run the programs and their tests, NSIS for the installer, dpkg-dev for
# apt-get source (scripts/winclient) and GoogleTest's source for the Windows
# test programs. Wine's schannel (TLS) uses GnuTLS, which libwine only
# recommends. The 32-bit Wine is not needed: the programs are 64-bit, and
# wineboot's "wine32 is missing" notes are harmless.
KORVADEN_WINDOWS_PACKAGES=(
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix mingw-w64-tools binutils-mingw-w64-i686
  wine64 wine libgnutls30 nsis
  dpkg-dev googletest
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

# configure_and_build BUILD_DIR [cmake args...]
# With KORVADEN_BUILD_TARGET set, only that target (and what it needs) is built.
configure_and_build() {
  local dir=$1; shift
  cmake -S "$KORVADEN_ROOT" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$dir" -j "$(nproc)" ${KORVADEN_BUILD_TARGET:+--target "$KORVADEN_BUILD_TARGET"}
}

# build_windows BUILD_DIR [cmake args...]
# The Windows build with mingw-w64, against the client library that
# scripts/winclient builds into BUILD_DIR/winclient (cached there).
build_windows() {
  local dir=$1; shift
  "$KORVADEN_ROOT/scripts/winclient" "$dir"
  configure_and_build "$dir" -DCMAKE_TOOLCHAIN_FILE="$KORVADEN_ROOT/cmake/mingw-w64.cmake" \
    -DMARIADB_INCLUDE_DIR="$dir/winclient/include" -DKORVADEN_WINCLIENT_DIR="$dir/winclient" "$@"
}
