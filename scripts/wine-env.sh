#!/usr/bin/env bash
# Prepares a Wine prefix for a Windows test tier and exports what the tests need.
#
#   source scripts/wine-env.sh [win32|win64]
#                                  in a test script: sets WINEPREFIX (a fresh folder
#                                  under a temporary directory unless already set),
#                                  WINEARCH, WINEDEBUG=-all, and initialises the prefix
#                                  once
#   eval "$(scripts/wine-env.sh [win32|win64])"   the same from an interactive shell
#
# win32 (the default) makes a 32-bit prefix for the 32-bit DLL and programs; win64 a
# 64-bit prefix (Debian's wine64), which the 64-bit DLL and programs need. A prefix
# keeps the architecture it was made with: an existing 64-bit prefix serves both, an
# existing 32-bit one is refused for win64. Initialising a new prefix (wineboot -i) takes 20 to 60 s; a prefix that
# is already initialised is reused as it is. Nothing is printed unless something goes
# wrong.

_f28_wine_env() {
  # Sourced without arguments, a script's own arguments are seen here: only a word
  # that looks like an architecture is taken for one.
  local arch=win32
  case "${1:-}" in
    win32|win64) arch=$1 ;;
    win*) echo "wine-env: unknown architecture '$1' (win32 or win64)" >&2; return 2 ;;
  esac
  if ! command -v wine >/dev/null 2>&1 || ! command -v wineboot >/dev/null 2>&1; then
    echo "wine-env: wine is not installed (Debian: wine wine32:i386 wine64)" >&2
    return 1
  fi
  if [ "$arch" = win64 ] && [ ! -x /usr/lib/wine/wine64 ] && ! command -v wine64 >/dev/null 2>&1; then
    echo "wine-env: 64-bit Wine is not installed (Debian: wine64)" >&2
    return 1
  fi
  if [ -z "${WINEPREFIX:-}" ]; then
    local base
    base=$(mktemp -d "${TMPDIR:-/tmp}/f28up-wine.XXXXXX") || return 1
    WINEPREFIX="$base/wine"
  fi
  export WINEPREFIX
  export WINEDEBUG=-all
  # Only a new prefix takes its architecture from WINEARCH, and Wine refuses to run
  # in an existing one whose architecture WINEARCH contradicts. A 64-bit prefix also
  # runs 32-bit programs; a 32-bit one cannot run 64-bit programs.
  export WINEARCH=$arch
  if [ -f "$WINEPREFIX/system.reg" ]; then
    local made
    made=$(sed -n 's/^#arch=//p' "$WINEPREFIX/system.reg" | head -n 1)
    if [ "$made" = win64 ]; then
      export WINEARCH=win64
    elif [ "$arch" = win64 ] && [ -n "$made" ]; then
      echo "wine-env: $WINEPREFIX is a $made prefix, which cannot run 64-bit programs;" \
           "name another WINEPREFIX" >&2
      return 1
    fi
  fi
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    mkdir -p "$WINEPREFIX" || return 1
    # No Mono or Gecko installers, no display: a bare prefix for console programs.
    if ! WINEDLLOVERRIDES="mscoree=;mshtml=" DISPLAY= wineboot -i >"$WINEPREFIX/.wineboot.log" 2>&1; then
      echo "wine-env: wineboot -i failed for $WINEPREFIX:" >&2
      cat "$WINEPREFIX/.wineboot.log" >&2
      return 1
    fi
    wineserver -w >/dev/null 2>&1 || true
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
      echo "wine-env: $WINEPREFIX was not initialised" >&2
      return 1
    fi
  fi
}

if [ "${BASH_SOURCE[0]}" != "$0" ]; then
  # Sourced: report failure to the caller (whose set -e then stops it).
  if _f28_wine_env "$@"; then unset -f _f28_wine_env; else unset -f _f28_wine_env; return 1; fi
else
  _f28_wine_env "$@" || exit 1
  printf 'export WINEPREFIX=%q\nexport WINEARCH=%q\nexport WINEDEBUG=-all\n' "$WINEPREFIX" "$WINEARCH"
fi
