# For the Windows build: Wine prefixes and X displays of a test run's own,
# and a check of what a program imports.
# Sourced by scripts/wine-run, scripts/wineprefix and scripts/winclient.
# shellcheck shell=bash
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
#
# A Wine prefix holds Wine's registry and its C: drive. Each test run makes
# one of its own in a temporary folder, so nothing is read from or left in
# ~/.wine and runs side by side share no wineserver.
#
# Seen with Debian 12's Wine 8 (64-bit only):
# - wineboot -i takes about 10 s. It prints "wine: failed to open
#   ...syswow64\rundll32.exe" (there is no 32-bit Wine) and "configuration
#   ... has been updated"; both are harmless and shown here only on failure.
# - A wineserver ends 3 s after the last program of its prefix; the next
#   program then takes about 1 s to start (the server and Wine's own services
#   come up again) against under 0.1 s while the server runs. So a test run's
#   prefix keeps its server (wineserver -p) until wine_prefix_remove.
# - wineserver -k ends every program of the prefix and then the server. It
#   fails when no server runs, which is fine here.
# - stdout and stderr of a console program are the Linux ones when they are
#   pipes or files (as under ctest), so its output arrives unchanged; the
#   exit code of wine is the program's (the low 8 bits of it, as for any
#   Linux process).
# - Linux environment variables reach the program (getenv and
#   GetEnvironmentVariableW alike).
# - Drive Z: is the Linux root, so /tmp/x.log is Z:\tmp\x.log (winepath -w
#   converts). Wine also accepts /tmp/x.log as it is in CreateFileW and
#   _wfopen, even when the current directory is on C:, but Windows would take
#   that as \tmp\x.log on the current drive: hand Windows programs Z:\ paths.

# Sets KORVADEN_WINEPREFIX to a new prefix in a temporary folder, with its
# wineserver running until wine_prefix_remove. A caller's trap can remove it
# as soon as the variable is set, even when this is interrupted half-way.
wine_prefix_create() {
  need_commands wine wineboot wineserver || return 1
  KORVADEN_WINEPREFIX=$(mktemp -d "${TMPDIR:-/tmp}/korvaden-wine.XXXXXX")
  local log=$KORVADEN_WINEPREFIX/wineboot.log
  # The output goes to a file: the server and Wine's services live on after
  # wineboot and keep whatever output they were given open.
  # mscoree/mshtml off: no offer to install Wine's Mono or Gecko, which
  # would wait for an answer on a display.
  # Managed=N: without a window manager (as on Xvfb) Wine takes 2 s to close
  # a window it leaves to the window manager; unmanaged windows close at
  # once and get title bars drawn by Wine.
  # umask 077: the files Windows programs make here are private to the user
  # running them, as in a Windows user's own folders. Wine builds a file's
  # access list from its mode (644: Everyone may read), and the program
  # refuses a settings file that other users may read.
  # In the background, so that a signal reaches the caller's trap at once
  # and not only once wineboot has ended (it may never, when its display is
  # gone).
  (umask 077; export WINEPREFIX=$KORVADEN_WINEPREFIX WINEDEBUG=-all WINEDLLOVERRIDES='mscoree,mshtml='
   wineserver -p && wineboot -i &&
   wine reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /t REG_SZ /d N /f) </dev/null >"$log" 2>&1 &
  if ! wait $!; then
    cat "$log" >&2
    echo "Could not make a Wine prefix in $KORVADEN_WINEPREFIX." >&2
    return 1
  fi
}

# wine_prefix_remove PREFIX: ends its programs and its server and removes it.
wine_prefix_remove() {
  local prefix=${1:-}
  [ -n "$prefix" ] && [ -d "$prefix" ] || return 0
  case $prefix in
    */korvaden-wine.*) ;;
    *) echo "Not removing $prefix: not a prefix made by wine_prefix_create." >&2; return 1 ;;
  esac
  WINEPREFIX=$prefix timeout 30 wineserver -k >/dev/null 2>&1 || true
  WINEPREFIX=$prefix timeout 30 wineserver -w >/dev/null 2>&1 || true
  rm -rf "$prefix"
}

# Windows programs with windows on such a display (Wine 8, no window
# manager, a prefix with Managed=N as wine_prefix_create leaves it):
# - A program built with -municode -mwindows (wWinMain, no console window)
#   shows its windows with title bars Wine draws itself. xdotool search
#   --name '^TITLE$' finds a main window or a message box by its title,
#   usually within 0.3-1 s of the start; twice it took 11 s.
# - xdotool windowfocus --sync ID key Return presses a message box's
#   default button.
# - scripts/xclose.py ID (WM_DELETE_WINDOW) arrives as WM_CLOSE, as from the
#   close button; the program ends with its own exit code, which wine-run
#   passes on.
# - WINEPREFIX=... wineboot --end-session sends each top-level window
#   WM_QUERYENDSESSION (lParam 0), then WM_ENDSESSION (lParam 0), as Windows
#   does when the user logs off. If all answered TRUE, wParam is TRUE and
#   the program is ended right after: no WM_CLOSE, no WM_DESTROY, nothing
#   after its message loop runs, and its exit code is 0. If one answered
#   FALSE, wParam is FALSE, programs go on and wineboot exits with 1.
# - The caption buttons show the letters 0, 1 and r: Wine draws them with
#   the Marlett symbol font, which it does not find here (installing
#   fonts-wine does not change that). Only their pixels are affected.

# wine_state_read FILE: the state that scripts/wineprefix start wrote (raw
# KEY=VALUE lines); sets the variables it knows and no others.
wine_state_read() {
  local k v
  [ -f "$1" ] || return 1
  while IFS='=' read -r k v; do
    case $k in
      WINEPREFIX|DISPLAY|KORVADEN_XVFB_PID|KORVADEN_WINE_WATCHER) printf -v "$k" '%s' "$v" ;;
    esac
  done <"$1"
}

# pe_imports_windows_only FILE: lists the DLLs that a Windows program or
# library imports; fails, naming them, when any is not one of Windows' own
# (a compiler runtime such as libwinpthread-1.dll or libgcc_s_seh-1.dll
# would have to be shipped along, and is missing on a clean Windows).
pe_imports_windows_only() {
  local file=$1 dll bad=()
  local -a dlls
  mapfile -t dlls < <(x86_64-w64-mingw32-objdump -p "$file" | sed -n 's/^[[:space:]]*DLL Name: //p')
  for dll in "${dlls[@]}"; do
    case ${dll,,} in
      kernel32.dll|user32.dll|gdi32.dll|advapi32.dll|shell32.dll|ole32.dll|oleaut32.dll| \
      comctl32.dll|comdlg32.dll|ws2_32.dll|crypt32.dll|bcrypt.dll|secur32.dll|shlwapi.dll| \
      msvcrt.dll|ucrtbase.dll|api-ms-win-*.dll|version.dll|uxtheme.dll|dwmapi.dll|imm32.dll| \
      winmm.dll|ntdll.dll|rpcrt4.dll|iphlpapi.dll|dbghelp.dll|psapi.dll|userenv.dll| \
      wtsapi32.dll|setupapi.dll|winspool.drv|mswsock.dll|ncrypt.dll|normaliz.dll) ;;
      *) bad+=("$dll") ;;
    esac
  done
  echo "$file imports: ${dlls[*]}"
  if [ ${#bad[@]} -gt 0 ]; then
    echo "$file needs DLLs that Windows does not have: ${bad[*]}" >&2
    return 1
  fi
}
