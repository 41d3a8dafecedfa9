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
export WINEDEBUG="${WINEDEBUG:--all}"
exec wine "$@"
