#!/usr/bin/env bash
# Runs a Windows program of the build under Wine (the cross build's test emulator).
# The Wine prefix comes from the environment: source scripts/wine-env.sh first.
if [ -z "${WINEPREFIX:-}" ]; then
  echo "wine-run: WINEPREFIX is not set; run 'source scripts/wine-env.sh' before ctest" >&2
  exit 125
fi
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  echo "wine-run: WINEPREFIX=$WINEPREFIX is not an initialised Wine prefix;" \
       "run 'source scripts/wine-env.sh' before ctest" >&2
  exit 125
fi
# The machine field of a PE file's header, in hex (8664 for x86-64, 14c for x86).
pe_machine() {
  local at
  at=$(od -An -tu4 -j60 -N4 "$1" 2>/dev/null | tr -d ' ') || return 0
  [ -n "$at" ] || return 0
  od -An -tx2 -j$((at + 4)) -N2 "$1" 2>/dev/null | tr -d ' '
}
export WINEDEBUG="${WINEDEBUG:--all}"
# A 64-bit program goes straight to the 64-bit loader. Through 'wine' the 32-bit loader
# would start it as a process of its own, and a signal to this process (a test's Ctrl-C)
# would never reach it.
if [ -x /usr/lib/wine/wine64 ] && [ -f "${1:-}" ] && [ "$(pe_machine "$1")" = 8664 ]; then
  export WINELOADER=/usr/lib/wine/wine64
  # A server that outlives each program by 30 s, as the one 'wine' starts does: without
  # it every program would start the prefix's services anew (half a second each).
  if [ -x /usr/lib/wine/wineserver64 ]; then /usr/lib/wine/wineserver64 -p30 >/dev/null 2>&1 || true; fi
  exec /usr/lib/wine/wine64 "$@"
fi
exec wine "$@"
