#!/usr/bin/env bash
# Prepares a Wine prefix for the Windows test tier and exports what the tests need.
#
#   source scripts/wine-env.sh     in a test script: sets WINEPREFIX (a fresh folder
#                                  under a temporary directory unless already set),
#                                  WINEDEBUG=-all, and initialises the prefix once
#   eval "$(scripts/wine-env.sh)"  the same from an interactive shell
#
# Initialising a new prefix (wineboot -i) takes 20 to 60 s; a prefix that is already
# initialised is reused as it is. Nothing is printed unless something goes wrong.

_f28_wine_env() {
  if ! command -v wine >/dev/null 2>&1 || ! command -v wineboot >/dev/null 2>&1; then
    echo "wine-env: wine is not installed (Debian: wine wine32:i386)" >&2
    return 1
  fi
  if [ -z "${WINEPREFIX:-}" ]; then
    local base
    base=$(mktemp -d "${TMPDIR:-/tmp}/f28up-wine.XXXXXX") || return 1
    WINEPREFIX="$base/wine"
  fi
  export WINEPREFIX
  export WINEDEBUG=-all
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
  if _f28_wine_env; then unset -f _f28_wine_env; else unset -f _f28_wine_env; return 1; fi
else
  _f28_wine_env || exit 1
  printf 'export WINEPREFIX=%q\nexport WINEDEBUG=-all\n' "$WINEPREFIX"
fi
