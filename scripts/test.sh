#!/usr/bin/env bash
# Runs every test tier: Linux (unit, serial, system), then the Windows build under Wine.
#   scripts/test.sh            all tiers
#   F28UP_SKIP_WINDOWS=1 ...   Linux tiers only
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

scripts/deps.sh all

echo "== Linux: build and test"
cmake --preset linux >/dev/null
cmake --build --preset linux
ctest --preset linux

if [ "${F28UP_SKIP_WINDOWS:-0}" != 1 ]; then
  echo "== Windows (mingw-w64 i686) under Wine: build and test"
  # shellcheck source=scripts/wine-env.sh
  source scripts/wine-env.sh
  cmake --preset win32 -DF28UP_NATIVE_BUILD_DIR="$root/build/linux" >/dev/null
  cmake --build --preset win32
  ctest --preset win32
fi
echo "== all tiers passed"
